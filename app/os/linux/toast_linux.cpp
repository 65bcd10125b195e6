// Linux desktops show notifications through a D-Bus service, which the app reaches itself on
// its own event loop (app/desktop_notifications.h); nothing here to hand a document to.
#include "os/toast.h"

namespace kestro {

ToastResult showToast(const std::string&, const std::string&) { return kToastNotImplemented; }

}  // namespace kestro
