#pragma once
// Which host names reach the backend, and in which order to try them: the built-in domains,
// the mirror domains the backend publishes signed with its Ed25519 key, and the host that
// last answered. A mirror list without a valid signature changes nothing.
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "kit/json.h"
#include "kit/prefs.h"

namespace kestro {

struct NetDeps;
class NetClient;

class Net {
 public:
  static constexpr qint64 kMirrorsEveryMs = 21'600'000;   // mirror refresh interval
  static constexpr qint64 kMainDueMs = 21'600'000;        // main domain due again after
  static constexpr qint64 kMainRecordGapMs = 300'000;     // least time between two main-domain tries
  // More mirror names than any real list holds; the rest are dropped (and logged).
  static constexpr int kMaxNames = 64;
  // Mirror fetches: the whole scheduled refresh; the host pick's attempts and body read.
  static constexpr qint64 kRefreshMs = 30'000;
  static constexpr qint64 kPickTryMs = 12'000;
  static constexpr qint64 kPickBodyMs = 10'000;
  // A signed list of kMaxNames names is a few kilobytes; a larger answer is refused unread.
  static constexpr qint64 kMirrorsMaxBody = 256 * 1024;

  struct Deps {
    Prefs& prefs = Prefs::I();
    Clock& clock = Clock::I();
  };

  Net();
  explicit Net(Deps deps);
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;
  // The process host list (state for the whole run).
  static Net& I();

  // Restores the stored state once per run; later calls return at once.
  void load();
  // Candidate hosts in order, without duplicates.
  QStringList hosts() const;
  QString primary() const;
  // Host of the app's web pages.
  QString webHost() const;
  // Whether the host is one of the backend's own.
  bool ours(const QString& host) const;
  std::optional<QString> remembered() const { return _host; }
  QStringList signedDomains() const { return _signed; }
  qint64 mirrorsAtMs() const { return _mirrorsAt; }
  qint64 mainAtMs() const { return _mainAt; }

  // A host answered: remember it (and store it when it changed).
  void _worked(const QString& host);
  bool _mainDue() const;
  // The main domain was given its chance: recorded at most once per 5 minutes.
  void _triedMain();
  // Applies a signed mirror document; false (and nothing changed) unless it verifies.
  bool _use(const Json& doc, bool save = true);
  // Whether a scheduled mirror refresh is due (and if so, marks it started, in memory).
  bool _mirrorsDue();
  // Fetches the signed mirror list when due, through a fresh transport client made like
  // `via` (on this host list); never fails.
  QCoro::Task<> refreshMirrors(NetDeps via);
  // Races every candidate host at once for the mirror list, applies a good list, and
  // returns the host that won (none when every host failed).
  QCoro::Task<std::optional<QString>> _pick(NetDeps via);

  // Process-wide state of the transport's proxy path: after a proxied time-out the proxy is
  // skipped until _proxyBadUntil; the probe's last answer holds until _proxyProbeUntil.
  qint64 _proxyBadUntil = 0;
  bool _proxyProbeListening = false;
  qint64 _proxyProbeUntil = 0;

  // "https://" + host, with the backend's port when it is not 443.
  static QString origin(const QString& host);
  // The built-in extra hosts, then the two fallback domains.
  static QStringList builtList();

 private:
  std::shared_ptr<NetClient> _client(const NetDeps& via);

  Deps _d;
  bool _loaded = false;
  std::optional<QString> _host;
  QStringList _signed;
  QStringList _all;
  qint64 _mainAt = 0;
  qint64 _mirrorsAt = 0;
};

}  // namespace kestro
