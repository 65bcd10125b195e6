#pragma once
// Which service the controller connects with. Until the account's services exist, the
// services are the local configs: the one the preference `service` names, else the first.
// The app hands it to the controller at start-up and after every change of the local
// configs or of the choice, and so does kestro-cli.
#include <QtGlobal>

#include "local_services.h"

namespace kestro::selection {

// The chosen local config, nullptr when there is none. Reads LocalServices::items() as loaded.
LocalServices::Record selected();
// Gives the controller the servers of the chosen config (none: no servers).
void feed();
// Remembers the choice (the preference `service`) and feeds the controller.
QCoro::Task<> choose(qint64 id);
// After a config was removed: a choice of it is forgotten, and the controller fed anew.
QCoro::Task<> removed(qint64 id);

}  // namespace kestro::selection
