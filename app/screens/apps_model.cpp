/*
 * Shows the VPN's bypass entries as one list of sites, web apps and programs, and edits them. User
 * actions change _bypass and call save(), which rebuilds the rows and passes the set to Vpn.
 * buildRows() derives the list from the model's state, and AppRows::sync() turns the difference
 * into row changes for the view. Questions are coroutines waiting on a Deferred that a dialog
 * button resolves; after such a wait the page may be gone, so _alive and _open are tested before
 * anything is changed. On the way out, leave() may ask about applying the changes, and closed()
 * carries out the answer.
 */
#include "screens/apps_model.h"

#include <QFileInfo>
#include <QTimer>
#include <algorithm>

#include "engine/webapps.h"
#include "l10n/lang.h"
#include "os/platform.h"
#include "screens/configs_model.h"
#include "widgets/feedback.h"

namespace kestro {

namespace {

const QString kIran = QStringLiteral("iran:sites");

QString withoutExe(const QString& exe) {
  return exe.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) ? exe.left(exe.size() - 4) : exe;
}

// With no separator both searches give -1, so the whole text is returned. "C:\Apps\x.exe" gives
// "x.exe", and a path ending in a separator gives an empty name, which addPicked() refuses.
QString lastSegment(const QString& path) {
  const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
  return path.mid(cut + 1);
}

// Names compared in lower case, as the rows are sorted.
bool byName(const os::PcApp& a, const os::PcApp& b) {
  return QString::fromStdString(a.name).toLower() < QString::fromStdString(b.name).toLower();
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

QString appsSummary(qsizetype entries) { return entries == 0 ? t().bypassAll() : t().bypassCount(faDigits(entries)); }

// ---------------------------------------------------------------- rows

int AppRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant AppRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _rows.size()) return {};
  const Row& r = _rows[index.row()];
  switch (role) {
    case KindRole: return r.kind;
    case KeyRole: return r.key;
    case ValueRole: return r.value;
    case TitleRole: return r.title;
    case SubtitleRole: return r.subtitle;
    case IconRole: return r.icon;
    case IconKeyRole: return r.iconKey;
    case OnRole: return r.on;
    default: return {};
  }
}

QHash<int, QByteArray> AppRows::roleNames() const {
  return {{KindRole, "kind"},   {KeyRole, "key"},   {ValueRole, "value"},     {TitleRole, "title"},
          {SubtitleRole, "subtitle"}, {IconRole, "icon"}, {IconKeyRole, "iconKey"}, {OnRole, "on"}};
}

// Brings the rows to the wanted list with removals, moves and inserts instead of a reset, so the
// view can keep its delegates and position. Rows are matched by key, so keys must be unique within
// a list. From a, b, c to c, a, d: b is removed, c moves to row 0, a already fits, and d is
// inserted at row 2.
void AppRows::sync(const QList<Row>& rows) {
  QSet<QString> wanted;
  for (const Row& r : rows) wanted.insert(r.key);
  // Rows that go, in runs.
  for (int end = int(_rows.size()) - 1; end >= 0;) {
    if (wanted.contains(_rows[end].key)) {
      --end;
      continue;
    }
    // Going from the end towards the start keeps the indexes of the rows still to be checked valid
    // after each removal.
    int first = end;
    while (first > 0 && !wanted.contains(_rows[first - 1].key)) --first;
    beginRemoveRows({}, first, end);
    _rows.remove(first, end - first + 1);
    endRemoveRows();
    end = first - 1;
  }
  QSet<QString> present;
  for (const Row& r : _rows) present.insert(r.key);
  for (int i = 0; i < rows.size(); ++i) {
    if (i < _rows.size() && _rows[i].key == rows[i].key) {
      if (!(_rows[i] == rows[i])) {
        _rows[i] = rows[i];
        emit dataChanged(index(i), index(i));
      }
      continue;
    }
    if (present.contains(rows[i].key)) {
      // Rows before i already match the wanted list and the key is known to be present, so the
      // search starts behind i and must find it.
      int from = i + 1;
      while (_rows[from].key != rows[i].key) ++from;
      // The row moves up, so the destination Qt expects, counted before the move, is the same i
      // that QList::move() takes.
      beginMoveRows({}, from, from, {}, i);
      _rows.move(from, i);
      endMoveRows();
      if (!(_rows[i] == rows[i])) {
        _rows[i] = rows[i];
        emit dataChanged(index(i), index(i));
      }
      continue;
    }
    // New rows, in runs.
    int last = i;
    while (last + 1 < rows.size() && !present.contains(rows[last + 1].key)) ++last;
    beginInsertRows({}, i, last);
    for (int k = i; k <= last; ++k) {
      _rows.insert(k, rows[k]);
      present.insert(rows[k].key);
    }
    endInsertRows();
    // The loop's own increment then goes on behind the run just inserted.
    i = last;
  }
}

// ---------------------------------------------------------------- dialogs

QCoro::Task<std::optional<bool>> AppsQuestion::ask(QString title, QString text, QString noText, QString yesText) {
  // A question still waiting is answered with none first, so its caller resumes instead of waiting
  // for an answer that can no longer come.
  settle(std::nullopt);
  _title = std::move(title);
  _text = std::move(text);
  _no = std::move(noText);
  _yes = std::move(yesText);
  Deferred<std::optional<bool>> answer;
  _answer = answer;
  emit changed();
  co_return co_await answer;
}

void AppsQuestion::settle(std::optional<bool> value) {
  if (!_answer) return;
  // The answer is taken out of the member before it is resolved: the resumed caller may ask again,
  // and its new answer must not be cleared by this call.
  Deferred<std::optional<bool>> answer = *_answer;
  _answer.reset();
  emit changed();
  answer.resolve(value);
}

QString DomainDialog::hint() const { return t().siteHint(QString::fromLatin1(kExample)); }

QCoro::Task<std::optional<QString>> DomainDialog::ask(QString title, QString text, QString initial) {
  cancel();
  _title = std::move(title);
  _text = std::move(text);
  _initial = std::move(initial);
  _error.clear();
  Deferred<std::optional<QString>> answer;
  _answer = answer;
  emit changed();
  co_return co_await answer;
}

// A text that is no domain leaves the answer pending and sets the error, so the user can correct
// it in the same dialog. A good one is passed on in the form cleanDomain() gives it.
void DomainDialog::submit(const QString& typed) {
  if (!_answer) return;
  const std::optional<QString> domain = webapps::cleanDomain(typed);
  if (!domain) {
    _error = t().badDomain(QString::fromLatin1(kExample));
    emit changed();
    return;
  }
  Deferred<std::optional<QString>> answer = *_answer;
  _answer.reset();
  _error.clear();
  emit changed();
  answer.resolve(domain);
}

void DomainDialog::cancel() {
  if (!_answer) return;
  Deferred<std::optional<QString>> answer = *_answer;
  _answer.reset();
  emit changed();
  answer.resolve(std::optional<QString>());
}

QString WebAppPicker::title() const { return t().webAppPick(); }

QCoro::Task<std::optional<int>> WebAppPicker::ask(QVariantList options) {
  settle(std::nullopt);
  _options = std::move(options);
  Deferred<std::optional<int>> answer;
  _answer = answer;
  emit changed();
  co_return co_await answer;
}

// An index outside the options is ignored and the picker stays open, so a caller of ask() can use
// the result as an index into a list of the same length.
void WebAppPicker::choose(int index) {
  if (index >= 0 && index < _options.size()) settle(index);
}

void WebAppPicker::dismiss() { settle(std::nullopt); }

void WebAppPicker::settle(std::optional<int> value) {
  if (!_answer) return;
  Deferred<std::optional<int>> answer = *_answer;
  _answer.reset();
  emit changed();
  answer.resolve(value);
}

// ---------------------------------------------------------------- the screen

AppsScreenModel::AppsScreenModel(QObject* parent) : AppsScreenModel(Deps{}, parent) {}

AppsScreenModel::AppsScreenModel(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)) {
  if (!_d.listApps) _d.listApps = [] { return os::listApps(); };
  if (!_d.listWebApps) _d.listWebApps = [] { return webapps::listWebApps(); };
  if (!_d.friendlyName)
    _d.friendlyName = [](const QString& path) -> std::optional<QString> {
      if (const auto name = os::friendlyName(path.toStdString())) return q(*name);
      return std::nullopt;
    };
  // The three sets start equal and then part: _bypass takes the edits, _before stays for the
  // comparison in leave(), and _top decides which rows come first. Since switching a program off
  // does not touch _top, its row stays in place under the user's pointer.
  _bypass = _before = _top = _d.vpn.bypass();
  // Icons can become known after their rows were built; a rebuild then fills in the empty spaces.
  connect(&_d.icons, &AppIcons::ready, this, [this] {
    if (_open) rebuild();
  });
  // Titles and subtitles are stored in the rows as translated text, so a new language needs new
  // rows.
  connect(&Lang::I(), &Lang::codeChanged, this, [this] {
    rebuild();
    emit changed();
  });
  rebuild();
}

AppsScreenModel::~AppsScreenModel() = default;

QString AppsScreenModel::info() const { return os::platformName() == "windows" ? t().appsInfoWin() : t().appsInfoLinux(); }

QStringList AppsScreenModel::programFilter() const {
  if (os::platformName() == "windows") return {QStringLiteral("*.exe")};
  return {QStringLiteral("*")};
}

// Applied to both the query and the text searched, so letters typed on an Arabic keyboard find
// Persian names. The zero-width non-joiner (U+200C) goes too, since it is invisible and often left
// out when typing.
QString AppsScreenModel::searchable(const QString& text) {
  QString s = text.trimmed().toLower();
  s.replace(QChar(0x064A), QChar(0x06CC));  // ي → ی
  s.replace(QChar(0x0643), QChar(0x06A9));  // ك → ک
  s.remove(QChar(0x200C));
  return s;
}

void AppsScreenModel::setQuery(const QString& text) {
  const QString query = searchable(text);
  // Compared after folding: going from "chrome" to "Chrome " changes nothing and costs no rebuild.
  if (query == _query) return;
  _query = query;
  rebuild();
  emit changed();
}

bool AppsScreenModel::isBrowser(const QString& exe) {
  // Windows' executables and, on Linux, the real files their launchers run.
  static const QStringList names = {
      QStringLiteral("chrome.exe"),  QStringLiteral("msedge.exe"),  QStringLiteral("firefox.exe"),
      QStringLiteral("brave.exe"),   QStringLiteral("opera.exe"),   QStringLiteral("vivaldi.exe"),
      QStringLiteral("yandex.exe"),  QStringLiteral("browser.exe"), QStringLiteral("chrome"),
      QStringLiteral("msedge"),      QStringLiteral("firefox"),     QStringLiteral("firefox-esr"),
      QStringLiteral("brave"),       QStringLiteral("opera"),       QStringLiteral("vivaldi-bin"),
      QStringLiteral("chromium"),    QStringLiteral("yandex_browser")};
  return names.contains(exe.toLower());
}

void AppsScreenModel::start() {
  if (_started || _apps) return;
  _started = true;
  // After the page's first frame: the catalogue blocks while it reads.
  const std::weak_ptr<int> alive = _alive;
  QTimer::singleShot(0, this, [this, alive] {
    if (!alive.expired()) spawn(load());
  });
}

QCoro::Task<> AppsScreenModel::load() {
  const std::weak_ptr<int> alive = _alive;
  QList<webapps::WebApp> webApps = _webApps;
  try {
    webApps = _d.listWebApps();
  } catch (const std::exception&) {
    // The previous list (empty at first) stays.
  }
  std::vector<os::PcApp> found;
  try {
    found = _d.listApps();
  } catch (const std::exception&) {
    // Only the saved programs are shown.
  }
  if (alive.expired() || !_open) co_return;
  _webApps = std::move(webApps);
  std::vector<os::PcApp> apps;
  QSet<QString> listed;
  for (os::PcApp& a : found) {
    // These executables stand for web apps, which have rows of their own; addPicked() sends them
    // to the web-app picker for the same reason.
    if (webapps::isBrowserProxy(q(a.exe))) continue;
    listed.insert(q(a.exe).toLower());
    apps.push_back(std::move(a));
  }
  // Saved programs that are neither installed nor running are still shown, to switch off.
  QStringList saved;
  for (const QString& e : _bypass)
    if (webapps::isProgramEntry(e) && !listed.contains(e.toLower())) saved << e;
  // A set has no fixed order, so the entries are sorted to add them the same way each time.
  saved.sort();
  // The path stays empty because only the executable's name was saved; programRow() then shows
  // that name as the subtitle and uses the general icon.
  for (const QString& e : saved) apps.push_back({e.toStdString(), {}, withoutExe(e).toStdString(), false});
  _apps = std::move(apps);
  rebuild();
  emit changed();
}

// ---------------------------------------------------------------- rows of the page

QString AppsScreenModel::iconOf(const QString& key, const QString& fallback) const {
  switch (_d.icons.state(key)) {
    case AppIcons::State::Shown: return _d.icons.url(key);
    case AppIcons::State::None: return fallback;
    default: return QString();  // an empty space until it is known
  }
}

// The key's prefix keeps the kinds of row apart for sync(): "p:" for programs, "s:" for sites,
// "w:" for web apps. `compact` changes only the kind, so a program has the same key in either
// group.
AppRows::Row AppsScreenModel::programRow(const os::PcApp& app, bool compact) const {
  AppRows::Row r;
  r.kind = compact ? QStringLiteral("system") : QStringLiteral("program");
  r.value = q(app.exe);
  r.key = QStringLiteral("p:") + r.value;
  r.title = q(app.name);
  r.subtitle = app.path.empty() ? r.value : q(app.path);
  if (app.path.empty()) {
    r.icon = QStringLiteral("app");
  } else {
    r.iconKey = QStringLiteral("exe:") + q(app.path);
    r.icon = iconOf(r.iconKey, QStringLiteral("app"));
  }
  r.on = _bypass.contains(r.value);
  return r;
}

QList<AppRows::Row> AppsScreenModel::buildRows() const {
  QList<AppRows::Row> rows;
  // Until a program list exists the page has no rows at all, not even the saved sites.
  if (!_apps) return rows;
  const auto matches = [this](const QString& text) { return _query.isEmpty() || searchable(text).contains(_query); };

  // Sites, and web-app entries whose app is no longer installed.
  QSet<QString> known;
  for (const webapps::WebApp& w : _webApps) known.insert(w.id);
  QStringList sites;
  for (const QString& e : _bypass) {
    const auto id = webapps::webAppIdOf(e);
    // A web-app entry without its app would have no row below, so it is listed here, where
    // deleteSite() can remove it by its full text.
    if (!e.startsWith(QLatin1String("site:")) && !(id && !known.contains(*id))) continue;
    if (matches(e)) sites << e;
  }
  std::sort(sites.begin(), sites.end());
  QList<AppRows::Row> siteRows;
  for (const QString& e : sites)
    siteRows.push_back({QStringLiteral("site"), QStringLiteral("s:") + e, e, webapps::domainOf(e).value_or(QString()), {},
                        QStringLiteral("globe"), {}, true});

  // Web apps: those the user kept earlier first, then in discovery order.
  auto savedEntry = [this](const QString& id) -> std::optional<QString> {
    for (const QString& e : _bypass)
      if (webapps::webAppIdOf(e) == id) return e;
    return std::nullopt;
  };
  auto inTop = [this](const QString& id) {
    for (const QString& e : _top)
      if (webapps::webAppIdOf(e) == id) return true;
    return false;
  };
  QList<const webapps::WebApp*> shownApps;
  for (const webapps::WebApp& w : _webApps)
    if (matches(w.name) || (w.domain && matches(*w.domain))) shownApps << &w;
  // Both halves keep their order: A, B, C with only B in _top becomes B, A, C.
  std::stable_partition(shownApps.begin(), shownApps.end(), [&](const webapps::WebApp* w) { return inTop(w->id); });
  QList<AppRows::Row> webRows;
  for (const webapps::WebApp* w : shownApps) {
    const auto entry = savedEntry(w->id);
    // The domain the user confirmed wins over the discovered one, so the row shows what is really
    // in the bypass set.
    const QString domain = entry ? webapps::domainOf(*entry).value_or(QString()) : w->domain.value_or(QString());
    // Latin names kept in place inside a Persian or Arabic line.
    QString subtitle = t().webAppOf(ConfigsModel::isolate(w->browser));
    if (!domain.isEmpty()) subtitle += QStringLiteral(" · ") + ConfigsModel::isolate(domain);
    AppRows::Row r{QStringLiteral("webapp"), QStringLiteral("w:") + w->id, w->id, w->name, subtitle, {}, {}, entry.has_value()};
    if (w->icon.isEmpty()) {
      r.icon = QStringLiteral("globe");
    } else {
      r.iconKey = QStringLiteral("file:") + w->icon;
      r.icon = iconOf(r.iconKey, QStringLiteral("globe"));
    }
    webRows << r;
  }

  // The header appears only with something under it, so a search that matches no site or web app
  // leaves no empty heading.
  if (!siteRows.isEmpty() || !webRows.isEmpty())
    rows.push_back({QStringLiteral("header"), QStringLiteral("h:sites"), {}, t().sitesHeader(), {}, {}, {}, false});
  rows << siteRows << webRows;
  rows.push_back({QStringLiteral("divider"), QStringLiteral("d:1"), {}, {}, {}, {}, {}, false});

  std::vector<os::PcApp> pinned, ordinary, background;
  for (const os::PcApp& a : *_apps) {
    if (!matches(q(a.name)) && !matches(q(a.path))) continue;
    // Being in _top is tested first, so a background program the user had chosen is shown at the
    // top and not hidden behind the system toggle.
    if (_top.contains(q(a.exe))) pinned.push_back(a);
    else if (a.background) background.push_back(a);
    else ordinary.push_back(a);
  }
  // byName() ignores case, and names that differ only in case keep the order they had in the
  // program list.
  for (auto* group : {&pinned, &ordinary, &background}) std::stable_sort(group->begin(), group->end(), byName);
  for (const os::PcApp& a : pinned) rows.push_back(programRow(a, false));
  if (!pinned.empty() && !ordinary.empty()) rows.push_back({QStringLiteral("divider"), QStringLiteral("d:2"), {}, {}, {}, {}, {}, false});
  for (const os::PcApp& a : ordinary) rows.push_back(programRow(a, false));
  if (!background.empty()) {
    // The count is taken after the search: with 40 background programs and 3 that match, the row
    // says 3. Its `on` tells whether the group is unfolded, not whether anything is bypassed.
    rows.push_back({QStringLiteral("systemToggle"), QStringLiteral("t:system"), {}, t().systemApps(faDigits(background.size())), {},
                    {}, {}, _showSystem});
    if (_showSystem)
      for (const os::PcApp& a : background) rows.push_back(programRow(a, true));
  }
  return rows;
}

void AppsScreenModel::rebuild() { _rows.sync(buildRows()); }

void AppsScreenModel::toast(const QString& text) {
  if (_d.toast) _d.toast(text);
  else Feedback::I().toast(text);
}

// Called after each edit of _bypass. It passes the whole set on, not the change, and leaves
// bypassChanged() to closed(), so several edits lead to at most one such call.
void AppsScreenModel::save() {
  rebuild();
  emit changed();
  spawn(_d.vpn.saveBypass(_bypass));
}

// ---------------------------------------------------------------- what the user does

void AppsScreenModel::setIran(bool on) {
  if (on == iranOn()) return;
  if (on) _bypass.insert(kIran);
  else _bypass.remove(kIran);
  save();
}

void AppsScreenModel::deleteSite(const QString& entry) {
  if (_bypass.remove(entry)) save();
}

// Only folds or unfolds the background programs; the bypass set is untouched, so nothing is saved.
void AppsScreenModel::toggleSystem() {
  _showSystem = !_showSystem;
  rebuild();
  emit changed();
}

// Switching off takes effect at once, while switching on a browser waits for the user's consent.
// The set is changed only after that wait, so a refusal has nothing to undo.
QCoro::Task<> AppsScreenModel::switchProgram(QString exe, bool on) {
  const std::weak_ptr<int> alive = _alive;
  if (!on) {
    if (_bypass.remove(exe)) save();
    co_return;
  }
  if (_bypass.contains(exe)) co_return;
  if (isBrowser(exe)) {
    QCoro::Task<std::optional<bool>> asking = _question.ask(t().appsTitle(), t().browserWarn(), t().cancel(), t().add());
    const std::optional<bool> add = co_await std::move(asking);
    if (alive.expired() || !_open) co_return;
    // Covers both the cancel button (false) and a dialog closed without a button (none).
    if (add != true) {
      rebuild();  // the switch goes back off
      co_return;
    }
  }
  _bypass.insert(exe);
  save();
}

QCoro::Task<> AppsScreenModel::switchWebApp(QString id, bool on) {
  const std::weak_ptr<int> alive = _alive;
  // An entry holds the domain as well as the id, so the same app can be saved under a domain other
  // than the discovered one. Matching by id finds it whatever the domain is.
  auto dropEntries = [this, &id] {
    for (auto it = _bypass.begin(); it != _bypass.end();) {
      if (webapps::webAppIdOf(*it) == id) it = _bypass.erase(it);
      else ++it;
    }
  };
  if (!on) {
    dropEntries();
    save();
    co_return;
  }
  const auto app = std::find_if(_webApps.begin(), _webApps.end(), [&](const webapps::WebApp& w) { return w.id == id; });
  if (app == _webApps.end()) co_return;
  // Name and domain are copied before the wait, because load() may replace _webApps meanwhile and
  // leave `app` pointing at nothing.
  const QString name = app->name;
  const QString discovered = app->domain.value_or(QString());
  QCoro::Task<std::optional<QString>> asking = _domain.ask(name, t().webAppSiteInfo(), discovered);
  const std::optional<QString> domain = co_await std::move(asking);
  if (alive.expired() || !_open) co_return;
  if (!domain) {
    rebuild();
    co_return;
  }
  // The old entry goes only once a domain is confirmed: cancelling keeps it, and confirming leaves
  // one entry for the app instead of two with different domains.
  dropEntries();
  _bypass.insert(webapps::webAppEntry(id, *domain));
  save();
}

QCoro::Task<> AppsScreenModel::askSite() {
  const std::weak_ptr<int> alive = _alive;
  QCoro::Task<std::optional<QString>> asking = _domain.ask(t().addSite(), t().addSiteInfo(), QString());
  const std::optional<QString> domain = co_await std::move(asking);
  if (alive.expired() || !_open || !domain) co_return;
  _bypass.insert(webapps::siteEntry(*domain));
  save();
}

QCoro::Task<> AppsScreenModel::addPicked(QString path) {
  const std::weak_ptr<int> alive = _alive;
  if (path.isEmpty() || !_open) co_return;
  // The process rule matches the real file's name (links resolved where the system has them).
  const QFileInfo info(path);
  // For a link /usr/bin/foo to /opt/foo/foo-bin the entry becomes "foo-bin". A link whose target
  // is missing resolves to an empty path, and the picked path is used instead.
  const QString real = info.isSymLink() ? info.canonicalFilePath() : QString();
  const QString exe = lastSegment(real.isEmpty() ? path : real);
  if (exe.isEmpty()) co_return;
  // Such a file does not tell which web app is meant, so the user picks one and no program entry
  // is made.
  if (webapps::isBrowserProxy(exe)) {
    QCoro::Task<> picking = pickWebApp(exe);
    co_await std::move(picking);
    co_return;
  }
  if (isBrowser(exe)) {
    QCoro::Task<std::optional<bool>> asking = _question.ask(t().appsTitle(), t().browserWarn(), t().cancel(), t().add());
    const std::optional<bool> add = co_await std::move(asking);
    if (alive.expired() || !_open || add != true) co_return;
  }
  const QString shownPath = real.isEmpty() ? path : real;
  const QString name = _d.friendlyName(shownPath).value_or(withoutExe(exe));
  _bypass.insert(exe);
  // Puts the new program among the top rows, where the user sees it right away.
  _top.insert(exe);
  std::vector<os::PcApp> apps;
  // An earlier row for the same executable, in whatever case, is left out and replaced by the
  // picked one, so the program is not listed twice. Without a list yet, the new one holds just
  // this program.
  if (_apps)
    for (const os::PcApp& a : *_apps)
      if (q(a.exe).toLower() != exe.toLower()) apps.push_back(a);
  apps.push_back({exe.toStdString(), shownPath.toStdString(), name.toStdString(), false});
  _apps = std::move(apps);
  save();
}

QCoro::Task<> AppsScreenModel::pickWebApp(QString exe) {
  const std::weak_ptr<int> alive = _alive;
  const QString lower = exe.toLower();
  // The result must equal WebApp::browser exactly, as it is compared with it below. Names that
  // start with neither "msedge" nor "brave" count as Chrome.
  const QString browser = lower.startsWith(QLatin1String("msedge")) ? QStringLiteral("Edge")
                          : lower.startsWith(QLatin1String("brave")) ? QStringLiteral("Brave")
                                                                      : QStringLiteral("Chrome");
  // Holds copies, so the chosen index still means the same app if _webApps is replaced while the
  // picker is open.
  QList<webapps::WebApp> ofBrowser;
  for (const webapps::WebApp& w : _webApps)
    if (w.browser == browser) ofBrowser << w;
  if (ofBrowser.isEmpty()) {
    // An empty text for "no" leaves a plain notice to confirm, and its answer is not used.
    QCoro::Task<std::optional<bool>> asking = _question.ask(t().appsTitle(), t().webAppNone(), QString(), t().ok());
    co_await std::move(asking);
    co_return;
  }
  QVariantList options;
  for (const webapps::WebApp& w : ofBrowser) {
    const QString key = QStringLiteral("file:") + w.icon;
    options << QVariantMap{{QStringLiteral("name"), w.name},
                           {QStringLiteral("icon"), w.icon.isEmpty() ? QStringLiteral("globe") : iconOf(key, QStringLiteral("globe"))},
                           {QStringLiteral("iconKey"), w.icon.isEmpty() ? QString() : key}};
  }
  QCoro::Task<std::optional<int>> asking = _picker.ask(options);
  const std::optional<int> chosen = co_await std::move(asking);
  if (alive.expired() || !_open || !chosen) co_return;
  // switchWebApp() still asks for the domain, so cancelling there leaves the bypass set as it was.
  QCoro::Task<> on = switchWebApp(ofBrowser[*chosen].id, true);
  co_await std::move(on);
}

// ---------------------------------------------------------------- leaving

bool AppsScreenModel::sameAsBefore() const { return _bypass == _before; }

// True lets the page close. That is so once the question was answered, when the set equals the one
// at the start (a switch turned on and off again counts as no change), or when no connection is up
// to apply it to. Otherwise the page stays, and askApply() requests the close after an answer.
bool AppsScreenModel::leave() {
  if (_asked || sameAsBefore() || _d.vpn.state() != ConnectionStatus::kConnected) return true;
  // A question already on screen is kept: ask() would settle it with none, so a repeated attempt
  // to leave would restart it.
  if (!_question.open()) spawn(askApply());
  return false;
}

QCoro::Task<> AppsScreenModel::askApply() {
  const std::weak_ptr<int> alive = _alive;
  QCoro::Task<std::optional<bool>> asking = _question.ask(t().appsTitle(), t().bypassApplyAsk(), t().later(), t().applyNow());
  const std::optional<bool> answer = co_await std::move(asking);
  if (alive.expired() || !_open || !answer) co_return;  // closed without a button: the page stays
  _asked = true;
  // The choice is only noted here; closed() acts on it when the page really goes.
  _apply = *answer;
  if (!_apply) toast(t().bypassNextTime());
  // _asked is set by now, so the leave() that follows returns true instead of asking again.
  emit closeRequested();
}

void AppsScreenModel::closed() {
  if (!_open) return;
  // Cleared before the dialogs are ended: their waiting coroutines resume with no answer, see the
  // page closed and stop without editing the set or rebuilding rows. A second call returns above,
  // so bypassChanged() is not started twice.
  _open = false;
  _question.dismiss();
  _domain.cancel();
  _picker.dismiss();
  if (_apply) spawn(_d.vpn.bypassChanged());
}

}  // namespace kestro
