#include "notices.h"

#include <QDesktopServices>

#include "desktop.h"
#include "kit/async.h"
#include "kit/log.h"
#include "toasts.h"
#include "update.h"

namespace kestro {

namespace {

const QString kShow = QStringLiteral("kestro://show");

// The notice's link when it may be opened; the reason it may not goes to the log.
QString linkOf(const Json& notice) {
  const QString url = jsonText(notice, "url");
  if (url.isEmpty() || Links::openableOutside(url)) return url;
  wlog(QStringLiteral("notices: link of notice %1 not opened (%2)")
           .arg(jsonInt(notice, "id"))
           .arg(QUrl(url).scheme().left(16)));
  return QString();
}

// An id as the notices carry it: a number (a fractional one counts by its whole part).
std::optional<qint64> idOf(const Json& v) {
  if (v.is_number_integer()) return v.is_number_unsigned() ? qint64(std::min<quint64>(v.get<quint64>(), quint64(INT64_MAX))) : v.get<qint64>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= -9e18 && d <= 9e18) return qint64(d);
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- dialogs

NoticeQueue::NoticeQueue(QObject* parent) : NoticeQueue(Deps{}, parent) {}

NoticeQueue::NoticeQueue(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)) {}

void NoticeQueue::push(const Json& notice) {
  _queue.push_back(notice);
  while (int(_queue.size()) > kMaxWaiting) _queue.erase(_queue.begin() + 1);  // the shown one stays
  emit changed();
}

QString NoticeQueue::title() const { return _queue.empty() ? QString() : jsonText(_queue.front(), "title", QStringLiteral("Kestro")); }

QString NoticeQueue::body() const { return _queue.empty() ? QString() : jsonText(_queue.front(), "body"); }

bool NoticeQueue::canOpen() const { return !_queue.empty() && Links::openableOutside(jsonText(_queue.front(), "url")); }

void NoticeQueue::ok() {
  if (_queue.empty()) return;
  _queue.pop_front();
  emit changed();
}

void NoticeQueue::openLink() {
  if (_queue.empty()) return;
  const QString url = jsonText(_queue.front(), "url");
  _queue.pop_front();
  emit changed();
  if (!Links::openableOutside(url)) return;
  try {
    if (_d.openUrl)
      _d.openUrl(QUrl(url));
    else
      QDesktopServices::openUrl(QUrl(url));
  } catch (...) {
  }
}

// ---------------------------------------------------------------- notices

Notices::Notices() : Notices(Deps{}) {}

Notices::Notices(Deps deps) : _d(std::move(deps)), _timer(_d.clock) {
  if (!_d.dialogs) {
    _ownDialogs = std::make_unique<NoticeQueue>();
    _d.dialogs = _ownDialogs.get();
  }
  if (!_d.toast)
    _d.toast = [](QString title, QString body, QString launch) { return Toasts::I().show(title, body, launch); };
  if (!_d.focused) _d.focused = [] { return Desktop::I().windowFocused(); };
  if (!_d.updateCheck) _d.updateCheck = [] { spawnQuiet(Updater::I().check(true, false)); };
}

Notices& Notices::I() {
  static Notices* notices = new Notices;  // never freed
  return *notices;
}

void Notices::start(QObject* shell) {
  _shell = shell;
  if (!_timerStarted) {
    _timerStarted = true;
    _timer.start(kEveryMs, [this] { spawnQuiet(check()); }, true);
  }
  spawnQuiet(check());
}

QCoro::Task<> Notices::check() {
  try {
    co_await _check();
  } catch (...) {
    // Quietly: the next pass tries again.
  }
}

QCoro::Task<> Notices::_check() {
  // No shell to show them in: the notices wait for the next pass.
  if (!_shell) co_return;
  const std::weak_ptr<int> alive = _alive;
  const QList<Json> notices = co_await _fetchWin();
  for (const Json& notice : notices) {
    if (alive.expired() || !_shell) co_return;
    if (jsonText(notice, "kind") == QLatin1String("update")) {
      _open(notice, true);
      continue;
    }
    const QString link = linkOf(notice);
    QCoro::Task<bool> shown = _d.toast(jsonText(notice, "title", QStringLiteral("Kestro")), jsonText(notice, "body"),
                                       link.startsWith(QLatin1String("https://")) || link.startsWith(QLatin1String("tg://")) ? link : kShow);
    co_await std::move(shown);
    if (alive.expired() || !_shell) co_return;
    if (_d.focused()) _open(notice, true);
  }
}

QCoro::Task<QList<Json>> Notices::_fetchWin() {
  const std::optional<qint64> stored = _d.prefs.find(keys::noticesSeen);
  const qint64 seen = stored.value_or(-1);
  const std::weak_ptr<int> alive = _alive;
  const Json answer = co_await _d.api.notices(std::max<qint64>(seen, 0));
  if (alive.expired()) co_return {};
  const qint64 latest = idOf(answer.value("latest", Json())).value_or(0);
  // Only the newest few are kept while the list is walked: a list of any length costs the
  // same here.
  std::deque<Json> kept;
  qint64 newSeen = std::max<qint64>(seen, 0);
  bool anyItem = false;
  if (const auto items = answer.find("items"); items != answer.end() && items->is_array()) {
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      anyItem = true;
      const std::optional<qint64> id = idOf(item.value("id", Json()));
      if (!id || *id <= seen) continue;
      newSeen = std::max(newSeen, *id);
      kept.push_back(item);
      if (int(kept.size()) > kShownAtMost) kept.pop_front();
    }
  }
  if (seen < 0) {
    // A first fetch ever: old notices are never shown on a new installation.
    co_await _d.prefs.set(keys::noticesSeen, latest);
    co_return {};
  }
  if (!anyItem && latest > seen) newSeen = latest;
  if (newSeen != seen || !stored) co_await _d.prefs.set(keys::noticesSeen, newSeen);
  co_return QList<Json>(kept.begin(), kept.end());
}

void Notices::_open(const Json& notice, bool inApp) {
  if (!inApp) return;
  if (jsonText(notice, "kind") == QLatin1String("update")) {
    _d.updateCheck();
    return;
  }
  _d.dialogs->push(notice);
}

}  // namespace kestro
