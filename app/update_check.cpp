/*
 * Turns the backend's answer about the latest Windows build into a verdict: offered or not, forced
 * or not, and why. probe() drives it: it fetches the answer, has parse() check it field by field,
 * then weighs the build number, the platform and the stored pause. A failed request or a refused
 * answer ends in a verdict with a reason, not in an exception. Nothing is stored here, the pause
 * is only read.
 */
#include "update_check.h"

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>

#include "os/platform.h"
#include "settings_defaults.h"

namespace kestro::update_check {

bool enabledHere() { return os::platformName() == "windows"; }

// The macro has to expand to a string literal; text that is no number gives 0, which counts as
// older than any positive versionCode.
qint64 buildNumber() { return QStringLiteral(KESTRO_BUILD_NUMBER).toLongLong(); }

bool paused(const QString& stored, qint64 versionCode, qint64 nowMs) {
  const QStringList parts = stored.split(QLatin1Char(':'));
  if (parts.size() != 2) return false;
  bool codeOk = false, untilOk = false;
  const qint64 code = parts[0].toLongLong(&codeOk);
  const qint64 until = parts[1].toLongLong(&untilOk);
  // With "42:1000" stored, build 42 is paused at 999 but no longer at 1000, and build 43 is not
  // paused at all.
  return codeOk && untilOk && code == versionCode && until > nowMs;
}

std::optional<LatestBuild> parse(const Json& answer, const Net& net, QString* why) {
  // Writes `why` only on a refusal, so a caller's text stays untouched when the answer passes.
  const auto refuse = [why](const char* reason) -> std::optional<LatestBuild> {
    if (why) *why = QString::fromLatin1(reason);
    return std::nullopt;
  };
  if (!answer.is_object()) return refuse("not an object");
  const auto code = answer.find("versionCode");
  if (code == answer.end() || !code->is_number_integer()) return refuse("versionCode is not an integer");
  const auto sha = answer.find("sha256");
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
  if (sha == answer.end() || !sha->is_string() || !hex.match(fromStd(sha->get<std::string>())).hasMatch())
    return refuse("sha256 is not 64 lower-case hexadecimal digits");
  const auto exe = answer.find("exe_url");
  if (exe == answer.end() || !exe->is_string()) return refuse("exe_url is not text");
  const QUrl url(fromStd(exe->get<std::string>()), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
    return refuse("exe_url is not an https:// address");
  if (!net.ours(url.host())) return refuse("exe_url is not on one of the backend's hosts");
  LatestBuild b;
  // An unsigned value above INT64_MAX is capped there, as a plain cast would make it negative and
  // the build would look old.
  b.versionCode = code->is_number_unsigned() ? qint64(std::min<quint64>(code->get<quint64>(), quint64(INT64_MAX))) : code->get<qint64>();
  b.sha256 = fromStd(sha->get<std::string>());
  b.exeUrl = url;
  b.versionName = jsonText(answer, "versionName");
  b.changelogFa = jsonText(answer, "changelog_fa");
  // Optional: a missing or non-integer minimum leaves minSupported unset, so the update is not
  // forced, and the answer still counts.
  const auto min = answer.find("min_supported_versionCode");
  if (min != answer.end() && min->is_number_integer())
    b.minSupported = min->is_number_unsigned() ? qint64(std::min<quint64>(min->get<quint64>(), quint64(INT64_MAX))) : min->get<qint64>();
  return b;
}

QCoro::Task<UpdateVerdict> probe(Deps d, qint64 buildNumber, bool enabled) {
  UpdateVerdict v;
  Json answer;
  try {
    answer = co_await d.api.windowsLatest();
  } catch (...) {
    v.why = QStringLiteral("the backend did not answer: ") + errorText(std::current_exception());
    co_return v;
  }
  d.net.load();
  QString why;
  v.latest = parse(answer, d.net, &why);
  if (!v.latest) {
    v.why = QStringLiteral("the backend's answer is not used: ") + why;
    co_return v;
  }
  // Build 10 with a minimum of 12 is forced, which makes the branches below ignore a pause.
  v.forced = v.latest->minSupported && buildNumber < *v.latest->minSupported;
  const qint64 now = d.clock.nowMs();
  const QString later = d.prefs.get(keys::updateLater);
  // The first reason that applies wins, so a current build is reported as such on every platform.
  if (buildNumber >= v.latest->versionCode) {
    v.why = QStringLiteral("this build (%1) is not older than %2").arg(buildNumber).arg(v.latest->versionCode);
  } else if (!enabled) {
    v.why = QStringLiteral("updates come from the system's packages on %1").arg(QString::fromStdString(os::platformName()));
  } else if (!v.forced && paused(later, v.latest->versionCode, now)) {
    // paused() has already proved that the part after the colon is a number.
    v.why = QStringLiteral("put off until %1").arg(
        QDateTime::fromMSecsSinceEpoch(later.section(QLatin1Char(':'), 1).toLongLong()).toString(Qt::ISODate));
  } else {
    v.offered = true;
  }
  co_return v;
}

}  // namespace kestro::update_check
