#include "engine/core_os.h"

namespace kestro {

CoreOs& CoreOs::I() {
  static CoreOs* platform = makePlatformCoreOs();  // never freed
  return *platform;
}

}  // namespace kestro
