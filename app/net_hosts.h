#pragma once
// Which host names reach the backend, and in which order to try them: the built-in domains,
// the mirror domains the backend publishes signed with its Ed25519 key, and the host that
// last answered. A mirror list without a valid signature changes nothing.
#include <QString>
#include <QStringList>
#include <optional>

#include "kit/clock.h"
#include "kit/json.h"
#include "kit/prefs.h"

namespace kestro {

class Net {
 public:
  static constexpr qint64 kMirrorsEveryMs = 21'600'000;   // mirror refresh interval
  static constexpr qint64 kMainDueMs = 21'600'000;        // main domain due again after
  static constexpr qint64 kMainRecordGapMs = 300'000;     // least time between two main-domain tries
  // More mirror names than any real list holds; the rest are dropped (and logged).
  static constexpr int kMaxNames = 64;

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

  // The built-in extra hosts, then the two fallback domains.
  static QStringList builtList();

 private:
  Deps _d;
  bool _loaded = false;
  std::optional<QString> _host;
  QStringList _signed;
  QStringList _all;
  qint64 _mainAt = 0;
  qint64 _mirrorsAt = 0;
};

}  // namespace kestro
