#pragma once
// Which service the controller connects with. Until the account's services exist, the
// services are the local configs: the one the preference `service` names, else the first.
// The app hands it to the controller at start-up and after every change of the local
// configs or of the choice, and so does kestro-cli.
#include <QtGlobal>

#include "kit/prefs.h"
#include "local_services.h"
#include "vpn.h"

namespace kestro {

class Selection {
 public:
  struct Deps {
    LocalServices& local = LocalServices::I();
    Vpn& vpn = Vpn::I();
    Prefs& prefs = Prefs::I();
  };

  Selection();
  explicit Selection(Deps deps);
  // The process selection, created on first use and never freed.
  static Selection& I();

  // The chosen local config, nullptr when there is none. Reads the local configs as loaded.
  LocalServices::Record selected() const;
  // Gives the controller the servers of the chosen config (none: no servers).
  void feed();
  // Remembers the choice (the preference `service`) and feeds the controller.
  QCoro::Task<> choose(qint64 id);
  // After a config was removed: a choice of it is forgotten, and the controller fed anew.
  QCoro::Task<> removed(qint64 id);

 private:
  Deps _d;
};

}  // namespace kestro
