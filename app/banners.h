#pragma once
// The service banners of the connect screen that the user closed (a finished service, a
// service running low). A banner is known by its service's id, its kind and the plan it was
// shown for, so a renewal or a change of plan shows it again.
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "kit/json.h"
#include "kit/prefs.h"

namespace kestro {

class Banners {
 public:
  struct Deps {
    Prefs& prefs = Prefs::I();
  };

  Banners();
  explicit Banners(Deps deps);
  // The process set, created on first use and never freed.
  static Banners& I();

  // Reads the keys of closed banners (start-up); a later call reads them again.
  QCoro::Task<> load();
  // Whether the banner of this service (finished, else running low) was closed.
  bool closed(const Json& service, bool finished) const;
  // Closes it; the store is written in the background and a failed write is ignored.
  void close(const Json& service, bool finished);

  // id|f (finished) or l (running low)|expires_at|total_gb (gb when absent), each as text.
  static QString _key(const Json& service, bool finished);

 private:
  void _ensureLoaded() const;

  Deps _d;
  mutable bool _loaded = false;
  mutable QStringList _closed;
};

}  // namespace kestro
