#pragma once
// Where WireGuard servers leave the internet. The maker's own hosts are known by their names;
// any other server's exit country is learned the first time it connects, from two public
// geolocation services that must agree, and kept across runs (preference wg_exit_cc).
#include <QHash>
#include <QObject>
#include <QUrl>
#include <optional>
#include <qcoro/qcorotask.h>

#include "engine/wireguard.h"
#include "kit/clock.h"
#include "kit/http_client.h"
#include "kit/json.h"
#include "kit/prefs.h"

namespace kestro {

// The geolocation services' side, shared with ExitInfo.
namespace geo {
// The tunnel's in-app HTTP proxy first, directly when it cannot be reached.
ProxyChoice defaultProxy();
// The User-Agent of every geolocation request.
QString userAgent();
// GET url with a client of its own (connect time-out 8 s, the whole request 12 s, closed
// afterwards): the body as a JSON object when the answer is 200 and one; none on any failure.
QCoro::Task<std::optional<Json>> askJson(QUrl url, ProxyChoice proxy, Clock& clock);
// A field as text: strings as they are, numbers in decimal, anything else (or absent) empty.
QString textOf(const Json& object, const char* key);
}  // namespace geo

class WgGeo : public QObject {
  Q_OBJECT
  // Grows whenever the learned countries were loaded or changed: views with WireGuard flags
  // or places rebuild on it.
  Q_PROPERTY(int rev READ rev NOTIFY revChanged)

 public:
  struct Deps {
    // none: the process store, reached only when first needed.
    Prefs* prefs = nullptr;
    Clock& clock = Clock::I();
    ProxyChoice proxy = geo::defaultProxy();
  };

  WgGeo();
  explicit WgGeo(Deps deps);
  static WgGeo& I();

  int rev() const { return _rev; }

  // Reads the learned countries once; a broken value is ignored and not read again.
  QCoro::Task<> load();
  // Learns the exit country of the server of a "wireguard://" link; dropped while another
  // learn runs. Never fails.
  QCoro::Task<> learn(QString link);
  // The flag of a known host or of a learned country; none otherwise.
  std::optional<QString> flag(const WgConfig& config);
  // "Country · City" of a known host in the interface language; none for any other host.
  std::optional<QString> place(const WgConfig& config) const;
  // The same for a language code ("fa", "en", "tr", "ar", "ru"; any other: "en").
  static std::optional<QString> place(const WgConfig& config, const QString& language);

  // The code of a known host (the maker's suffix and a label of the table), none otherwise.
  static std::optional<QString> knownCc(const WgConfig& config);
  // "host:port", the key of a learned country.
  static QString idOf(const WgConfig& config);
  // The learned country of a server id, none when nothing was learned.
  std::optional<QString> learned(const QString& id) const;

 signals:
  void revChanged();

 private:
  Prefs& prefs() const;
  QCoro::Task<std::optional<QString>> _code(QUrl url, const char* field);
  void bump();

  Deps _d;
  QHash<QString, QString> _cc;
  int _rev = 0;
  bool _loaded = false;
  bool _learning = false;
};

}  // namespace kestro
