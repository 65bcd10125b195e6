#include "engine/core_os.h"

namespace kestro {

namespace {
CoreOs* g_installed = nullptr;
}

CoreOs& CoreOs::I() {
  if (g_installed) return *g_installed;
  static CoreOs* platform = makePlatformCoreOs();  // never freed
  return *platform;
}

void CoreOs::install(CoreOs* os) { g_installed = os; }

}  // namespace kestro
