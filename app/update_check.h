#pragma once
// What the backend offers as the latest Windows build, and whether this app would offer it:
// the answer of GET /app/windows/latest checked (an https installer on one of the backend's own
// hosts, a SHA-256 of 64 hexadecimal digits), and the reasons not to offer it. The updater and
// `kestro-cli update check` share it; it needs no window.
#include <QString>
#include <QUrl>
#include <optional>
#include <qcoro/qcorotask.h>

#include "api.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "kit/prefs.h"
#include "net_hosts.h"

namespace kestro {

// The latest Windows build as the backend describes it, once its answer passed the checks.
struct LatestBuild {
  qint64 versionCode = 0;
  QString versionName;
  QUrl exeUrl;
  QString sha256;
  QString changelogFa;
  std::optional<qint64> minSupported;
};

// Whether this app would offer the latest build, and why not when it would not.
struct UpdateVerdict {
  std::optional<LatestBuild> latest;
  bool offered = false;
  bool forced = false;
  QString why;  // empty when offered
};

namespace update_check {

struct Deps {
  Api& api = Api::I();
  Net& net = Net::I();
  Prefs& prefs = Prefs::I();
  Clock& clock = Clock::I();
};

// Whether this platform updates itself (Windows; elsewhere the system's packages do).
bool enabledHere();
// This build's number, as the backend numbers builds (0 when unreadable).
qint64 buildNumber();

// The answer when it can be used; `why` says what is wrong.
std::optional<LatestBuild> parse(const Json& answer, const Net& net, QString* why = nullptr);
// "CODE:UNTIL" (the preference update_later) pauses this version while UNTIL lies ahead.
bool paused(const QString& stored, qint64 versionCode, qint64 nowMs);
// Asks the backend and decides, for a build of this number on a platform where updates are
// enabled or not.
QCoro::Task<UpdateVerdict> probe(Deps d, qint64 buildNumber, bool enabled);

}  // namespace update_check

}  // namespace kestro
