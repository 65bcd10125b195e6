#pragma once
// Where the traffic of the current connection leaves the tunnel: asked once per newly
// connected server, through the tunnel, of a geolocation service, and published for the
// connect screen and the globe.
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <qcoro/qcorotask.h>

#include "geo.h"
#include "vpn.h"

namespace kestro {

// One exit answer: cc is always two upper-case letters; the others may be empty.
struct ExitPlace {
  QString ip, cc, country, city;
  bool operator==(const ExitPlace&) const = default;
};

class ExitInfo : public QObject {
  Q_OBJECT
  // The answer for the current connection as {ip, cc, country, city}; empty while there is none.
  Q_PROPERTY(QVariantMap now READ nowMap NOTIFY nowChanged)
  Q_PROPERTY(QString cc READ cc NOTIFY nowChanged)

 public:
  struct Deps {
    Vpn& vpn = Vpn::I();
    WgGeo& wgGeo = WgGeo::I();
    Clock& clock = Clock::I();
    ProxyChoice proxy = geo::defaultProxy();
  };

  ExitInfo();
  explicit ExitInfo(Deps deps);
  static ExitInfo& I();

  // Follows the controller's status from now on; later calls do nothing.
  void start();

  const std::optional<ExitPlace>& now() const { return _now; }
  QVariantMap nowMap() const;
  QString cc() const { return _now ? _now->cc : QString(); }

  // Waited before asking, so that the tunnel's first connections settle.
  static constexpr qint64 kAskDelayMs = 1'500;

 signals:
  void nowChanged();
  // A question for the current server has ended, answered or not.
  void asked();

 private:
  void _changed();
  QCoro::Task<> _ask(QString link);
  void setNow(std::optional<ExitPlace> place);

  Deps _d;
  bool _started = false;
  std::optional<QString> _lastLink;
  std::optional<ExitPlace> _now;
};

}  // namespace kestro
