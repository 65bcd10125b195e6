#pragma once
// Commands on the account: sign in (e-mail, Telegram, the browser's code), sign out, show the
// account, list the services (bought and local) and choose the one to connect with.
#include <qcoro/qcorotask.h>
#include <vector>

#include "commands.h"

namespace kestro {
class Vpn;
}

namespace kestro::cli {

std::vector<Command> accountCommands();

// The token, the local configs and, when signed in, the cached account services with the
// choice, as the app has them after its start. False (after saying why) when the local configs
// cannot be read.
QCoro::Task<bool> loadServices();
// Hands the chosen service's servers to the controller.
void feed(Vpn& vpn);
// The account's services fetched anew when signed in, bounded by ms; a failure is logged and
// the cached list stays. True when the list was refreshed.
QCoro::Task<bool> refreshServices(qint64 ms);

}  // namespace kestro::cli
