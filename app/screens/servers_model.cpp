/*
 * Turns the state of the controller, the services and the remembered tab into two flat row lists,
 * one for the full servers screen and one for the compact list, and turns taps into calls on those
 * objects. State flows one way: a change signal runs rebuild(), which builds a fresh list, hands
 * it to sync() and emits changed. Taps never edit a row; they change the controller, the services,
 * the tab or the set of collapsed cards, and the rows follow with a rebuild. Steps that wait on a
 * coroutine and then touch the screen first check a weak pointer to _alive, because the screen may
 * be destroyed meanwhile.
 */
#include "screens/servers_model.h"

#include <QHash>
#include <algorithm>

#include "countries.h"
#include "desktop.h"
#include "formats.h"
#include "geo.h"
#include "kit/async.h"
#include "kit/log.h"
#include "l10n/lang.h"
#include "screens/configs_model.h"
#include "servers.h"
#include "widgets/feedback.h"

namespace kestro {

namespace {

const QString kDot = QStringLiteral(" · ");

// An optional numeric field. A missing key, a null or a number written as text all count as
// absent, so a card leaves that part out instead of showing 0.
std::optional<double> number(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

QString status(const Json& s) { return jsonText(s, "status"); }

bool isPending(const Services::Record& r) { return status(*r) == QLatin1String("pending"); }

// False for an empty list, unlike allPending.
bool anyPending(const std::vector<Services::Record>& list) { return std::any_of(list.begin(), list.end(), isPending); }

// True for an empty list too.
bool allPending(const std::vector<Services::Record>& list) { return std::all_of(list.begin(), list.end(), isPending); }

// The flag comes out of the name because a tile shows it separately, as its icon.
QString displayName(const Server& s) { return serverName(servers::withoutFlag(s.name)); }

}  // namespace

// ---------------------------------------------------------------- the rows

QVariant ServerRows::data(const QModelIndex& index, int role) const {
  // A view can ask with an invalid or outdated index; it gets an empty value instead of a read
  // past the end.
  if (!index.isValid() || index.row() >= _rows.size()) return {};
  const ServerRow& r = _rows[index.row()];
  switch (role) {
    case KindRole: return r.kind;
    case KeyRole: return r.key;
    case IdRole: return r.id;
    case LinkRole: return r.link;
    case IconRole: return r.icon;
    case TitleRole: return r.title;
    case SubtitleRole: return r.subtitle;
    case ChipRole: return r.chip;
    case ToneRole: return r.tone;
    case ActionRole: return r.action;
    case PingRole: return r.ping;
    case BarsRole: return r.bars;
    case SelectedRole: return r.selected;
    case ConnectedRole: return r.connected;
    case ExpandedRole: return r.expanded;
    case WireguardRole: return r.wireguard;
    case FastestRole: return r.fastest;
    case LastRole: return r.last;
    case ImportRole: return r.importButton;
    default: return {};
  }
}

// The names QML delegates bind to, so renaming one breaks the views without a compile error. The
// id goes out as "serviceId" because id has a meaning of its own in QML.
QHash<int, QByteArray> ServerRows::roleNames() const {
  return {{KindRole, "kind"},         {KeyRole, "rowKey"},     {IdRole, "serviceId"},   {LinkRole, "link"},
          {IconRole, "icon"},         {TitleRole, "title"},    {SubtitleRole, "subtitle"}, {ChipRole, "chip"},
          {ToneRole, "tone"},         {ActionRole, "action"},  {PingRole, "ping"},      {BarsRole, "bars"},
          {SelectedRole, "selected"}, {ConnectedRole, "connected"}, {ExpandedRole, "expanded"},
          {WireguardRole, "wireguard"}, {FastestRole, "fastest"}, {LastRole, "last"},   {ImportRole, "importButton"}};
}

// ---------------------------------------------------------------- shared rules

QString serviceTitle(const Json& service) {
  const QString name = jsonText(service, "name").trimmed();
  if (servers::isWireguard(service)) return servers::wgTitle(name);
  const QString type = servers::withoutEmoji(jsonText(service, "type"));
  // With nothing left of the type, the name takes over; if that is empty too, the title is empty.
  return type.isEmpty() ? name : type;
}

QString serviceIcon(const Json& service) {
  if (servers::isWireguard(service)) return QStringLiteral("\U0001F6E1\uFE0F");
  return servers::emojiOf(jsonText(service, "type"));
}

// "wg" and "mine" are fixed codes with their own icon and label. Any other category borrows its
// icon from the first of its services in list order, so the order of the services can change a
// tab's icon.
QVariantList categoryTabs(const std::vector<Services::Record>& services) {
  QVariantList tabs;
  for (const QString& cat : servers::recordCategories(services)) {
    QString icon;
    QString label;
    if (cat == QLatin1String("wg")) {
      icon = QStringLiteral("\U0001F6E1\uFE0F");
      label = t().tabWireguard();
    } else if (cat == QLatin1String("mine")) {
      icon = QStringLiteral("📋");
      label = t().manualConfig();
    } else {
      // Stays only when no service of the category is found below.
      icon = QStringLiteral("\U0001F6E1\uFE0F");
      for (const Services::Record& r : services)
        if (servers::categoryOf(*r) == cat) {
          icon = servers::emojiOf(jsonText(*r, "type"));
          break;
        }
      // "v2" is an internal code and gets a translated label; other categories are shown by their
      // own name.
      label = cat == QLatin1String("v2") ? t().servers() : cat;
    }
    // Only active services count: two active and one finished give a badge of 2.
    int active = 0;
    for (const Services::Record& r : services)
      if (servers::categoryOf(*r) == cat && status(*r) == QLatin1String("active")) ++active;
    tabs << QVariantMap{{QStringLiteral("cat"), cat},
                        {QStringLiteral("icon"), icon},
                        {QStringLiteral("label"), label},
                        {QStringLiteral("badge"), active > 0 ? faDigits(active) : QString()}};
  }
  return tabs;
}

// A ping below 1 means the test got no answer and lights nothing, the same as never measured. The
// limits belong to the slower side: 299 gives 3 bars, 300 gives 2, 799 gives 2, 800 gives 1.
int signalBars(const std::optional<int>& ping) {
  if (!ping || *ping < 1) return 0;
  if (*ping >= 800) return 1;
  if (*ping >= 300) return 2;
  return 3;
}

// For example, pings of 0, none, 120 and a "2.5x" server at 40 are listed as 120, none, 0 and last
// the "2.5x" one, although it is the quickest.
QList<ServerPtr> listedOrder(QList<ServerPtr> servers) {
  const auto weight = [](const ServerPtr& s) {
    if (!s->ping) return 50'000;
    return *s->ping < 1 ? 90'000 : *s->ping;
  };
  const auto costly = [](const ServerPtr& s) { return s->name.toLower().contains(QLatin1String("2.5x")); };
  // The sort is stable, so servers of equal weight keep the controller's order; before any test
  // the tiles do not jump around.
  std::stable_sort(servers.begin(), servers.end(), [&](const ServerPtr& a, const ServerPtr& b) {
    if (costly(a) != costly(b)) return !costly(a);
    return weight(a) < weight(b);
  });
  return servers;
}

// The record is taken by value so the coroutine keeps its own across the waits; the controller and
// the services are references and must outlive it. A connection through another service stays up.
QCoro::Task<> deleteWireguard(Vpn& vpn, Services& services, Services::Record service) {
  const qint64 id = jsonInt(*service, "id");
  if (vpn.connected() && vpn.current() && vpn.current()->id == id) co_await vpn.disconnect();
  co_await services.removeWireguard(service);
}

// ---------------------------------------------------------------- the screen

ServersScreenModel::ServersScreenModel(QObject* parent) : ServersScreenModel(Deps{}, parent) {}

// The saved tab is read before the first rebuild, which needs it to choose a tab. That rebuild
// comes last and fills the rows, so the screen has content without waiting for a signal.
ServersScreenModel::ServersScreenModel(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)) {
  _savedTab = _d.tab.saved();
  Vpn* v = &_d.vpn;
  // The loop works because these signals share one type; statusChanged is connected separately for
  // its filter.
  for (auto signal : {&Vpn::serversChanged, &Vpn::testingChanged, &Vpn::serverLinkChanged, &Vpn::currentChanged})
    connect(v, signal, this, &ServersScreenModel::rebuild);
  // The status changes every second while connected; only a new state changes the rows.
  connect(v, &Vpn::statusChanged, this, [this] {
    if (_d.vpn.state() != _lastState) rebuild();
  });
  connect(&_d.services, &Services::changed, this, &ServersScreenModel::rebuild);
  connect(&_d.tab, &ServersTab::tabChanged, this, &ServersScreenModel::rebuild);
  connect(&WgGeo::I(), &WgGeo::revChanged, this, &ServersScreenModel::rebuild);
  connect(&Lang::I(), &Lang::codeChanged, this, &ServersScreenModel::rebuild);
  // Registering returns the function that ends the listening, kept for the destructor.
  if (_d.listenUpdate) _unlistenUpdate = _d.listenUpdate([this] { rebuild(); });
  rebuild();
}

// The update listener holds a bare pointer to this screen, so it must be removed here. The Qt
// connections end by themselves with the object.
ServersScreenModel::~ServersScreenModel() {
  if (_unlistenUpdate) _unlistenUpdate();
}

// Ids come back from the view and may belong to a service that has left the list since; then the
// result is null, and callers must check it.
Services::Record ServersScreenModel::_record(qint64 id) const {
  for (const Services::Record& r : _d.services.list())
    if (jsonInt(*r, "id") == id) return r;
  return nullptr;
}

// The first of these that has a category now wins: the shared tab object's tab, the saved tab, the
// chosen service's category, the first category. A wanted tab without services is passed over but
// not forgotten: if "wg" is wanted and only "v2" exists, "v2" shows, and "wg" returns once it has
// a service.
void ServersScreenModel::_chooseTab() {
  const auto& list = _d.services.list();
  _cats = servers::recordCategories(list);
  if (_cats.isEmpty()) {
    // Without services there is still a tab, so rebuild() reaches the branch that shows the empty
    // card.
    _tab = QStringLiteral("v2");
    return;
  }
  for (const std::optional<QString>& wanted : {_d.tab.tab(), _savedTab})
    if (wanted && _cats.contains(*wanted)) {
      _tab = *wanted;
      return;
    }
  if (const Services::Record chosen = _d.services.current()) {
    const QString cat = servers::categoryOf(*chosen);
    if (_cats.contains(cat)) {
      _tab = cat;
      return;
    }
  }
  _tab = _cats.first();
}

// Splits the services of _tab, so _chooseTab() must have run first. Any status other than "active"
// lands in inactive.
ServersScreenModel::TabServices ServersScreenModel::_tabServices() const {
  TabServices out;
  const std::optional<qint64> selected = _d.services.selected();
  for (const Services::Record& r : _d.services.list()) {
    if (servers::categoryOf(*r) != _tab) continue;
    (status(*r) == QLatin1String("active") ? out.active : out.inactive).push_back(r);
  }
  const auto isSelected = [&](const Services::Record& r) { return selected && jsonInt(*r, "id") == *selected; };
  // While connected, the chosen service moves to the top and the others keep their order: A, B, C
  // with C chosen becomes C, A, B.
  if (_d.vpn.connected()) {
    const auto it = std::find_if(out.active.begin(), out.active.end(), isSelected);
    if (it != out.active.end()) std::rotate(out.active.begin(), it, it + 1);
  }
  // Looks at active services only, so it is false when the chosen service is in another tab or is
  // no longer active.
  out.selectedHere = std::any_of(out.active.begin(), out.active.end(), isSelected);
  return out;
}

// A test measures the controller's servers, and their tiles appear only under the chosen service.
// In a tab without it, the results would have no place to show.
bool ServersScreenModel::canPingAll() const {
  return !_d.vpn.testing() && !_d.vpn.servers()->isEmpty() && _tabServices().selectedHere;
}

// Takes the count and the best latency from the caller, because their source depends on whether
// the service is the chosen one. A part that is unknown or zero is left out: name "Home" under
// another title, 12 servers and a best of 85 ms give three parts, without a best only two.
ServerRow ServersScreenModel::_serviceRow(const Json& service, bool selected, bool connectedHere, bool expanded, int count,
                                          std::optional<int> best) const {
  ServerRow row;
  row.kind = QStringLiteral("service");
  row.id = jsonInt(service, "id");
  row.key = QStringLiteral("c:") + QString::number(row.id);
  row.wireguard = servers::isWireguard(service);
  row.icon = serviceIcon(service);
  row.title = serviceTitle(service);
  QStringList parts;
  const QString name = jsonText(service, "name").trimmed();
  // The name is listed only where it adds something; a WireGuard title is already made from it.
  if (!name.isEmpty() && name != row.title && !row.wireguard) parts << ConfigsModel::isolate(name);
  if (row.wireguard) {
    if (const std::optional<double> left = number(service, "left_gb")) parts << t().gbLeft(gbText(*left));
    if (const std::optional<double> days = number(service, "days_left")) parts << t().days(faDigits(QString::number(*days)));
  }
  if (count > 0) parts << t().nServers(faDigits(count));
  if (best) parts << t().bestMs(faDigits(*best));
  row.subtitle = parts.join(kDot);
  row.selected = selected;
  row.connected = connectedHere;
  row.expanded = expanded;
  row.tone = connectedHere ? QStringLiteral("ok") : QStringLiteral("acc");
  // A closed card ends its own frame; an open one leaves that to its last tile or its empty row.
  row.last = !expanded;
  return row;
}

void ServersScreenModel::_serverRows(QList<ServerRow>& rows, const Json& service, bool connectedHere) const {
  const qint64 id = jsonInt(service, "id");
  QList<ServerPtr> list;
  for (const ServerPtr& s : *_d.vpn.servers())
    if (s->id == id) list << s;
  // WireGuard servers keep the controller's order.
  if (!servers::isWireguard(service)) list = listedOrder(std::move(list));
  const QString frame = connectedHere ? QStringLiteral("ok") : QStringLiteral("acc");
  if (list.isEmpty()) {
    ServerRow row;
    row.kind = QStringLiteral("serversEmpty");
    row.key = QStringLiteral("e:") + QString::number(id);
    row.id = id;
    // Asks about all services, not just this one: a pending service anywhere makes the text say
    // that servers are being prepared.
    row.subtitle = anyPending(_d.services.list()) ? t().serversPreparing() : t().noServersPull();
    row.tone = frame;
    row.last = true;
    rows << row;
    return;
  }
  const std::optional<QString>& chosen = _d.vpn.serverLink();
  // Null unless the tunnel is up, so a server left over from an earlier connection does not mark
  // its tile as connected.
  const ServerPtr current = _d.vpn.connected() ? _d.vpn.current() : nullptr;
  const ServerPtr fastest = _d.vpn.fastest();
  const QString lang = Lang::I().code();
  // Counts how often a link has appeared, to keep row keys distinct. The same link twice gives
  // "s:" plus the link, then the same with "#1" at the end.
  QHash<QString, int> seen;
  for (int i = 0; i < list.size(); ++i) {
    const Server& s = *list[i];
    ServerRow row;
    row.kind = QStringLiteral("server");
    const int again = seen[s.link]++;
    row.key = QStringLiteral("s:") + s.link + (again ? QStringLiteral("#%1").arg(again) : QString());
    row.id = id;
    row.link = s.link;
    row.icon = servers::serverFlag(s);
    row.title = displayName(s);
    if (s.wg) row.subtitle = WgGeo::place(*s.wg, lang).value_or(QString());
    row.wireguard = s.isWireguard();
    // Null means never measured, while 0 means measured without an answer; the view can tell them
    // apart.
    row.ping = s.ping ? QVariant(*s.ping) : QVariant();
    row.bars = signalBars(s.ping);
    // Choice, connection and fastest are compared by link, so duplicate tiles are marked together.
    row.selected = chosen && *chosen == s.link;
    row.connected = current && current->link == s.link;
    row.fastest = fastest && fastest->link == s.link;
    row.tone = frame;
    row.last = i == list.size() - 1;
    rows << row;
  }
}

ServerRow ServersScreenModel::_inactiveRow(const Json& service) const {
  ServerRow row;
  row.kind = QStringLiteral("inactive");
  row.id = jsonInt(service, "id");
  row.key = QStringLiteral("i:") + QString::number(row.id);
  row.wireguard = servers::isWireguard(service);
  row.icon = serviceIcon(service);
  row.title = serviceTitle(service);
  const QString name = jsonText(service, "name").trimmed();
  if (name != row.title) row.subtitle = name;
  const QString st = status(service);
  if (st == QLatin1String("finished")) {
    row.chip = t().stFinished();
    row.tone = QStringLiteral("err");
  } else if (st == QLatin1String("paused")) {
    row.chip = t().stPaused();
    row.tone = QStringLiteral("warn");
  } else if (st == QLatin1String("pending")) {
    row.chip = t().stPending();
    row.tone = QStringLiteral("warn");
  } else {
    // A status without a translation is shown as it came.
    row.chip = st;
    row.tone = QStringLiteral("muted");
  }
  // The service's own "renew" field decides on the button, not its status.
  if (jsonBool(service, "renew")) row.action = t().renewService();
  return row;
}

void ServersScreenModel::rebuild() {
  // Remembers the state these rows are built from; the statusChanged handler compares against it
  // to skip the ticks that change nothing.
  _lastState = _d.vpn.state();
  // Must come before _tabServices(), which filters by the tab set here.
  _chooseTab();
  const TabServices ts = _tabServices();
  const auto& all = _d.services.list();
  const std::optional<qint64> selected = _d.services.selected();
  QList<ServerRow> rows;

  // Appends a card's head and, when it is open, its tiles right behind it; the order of calls is
  // the order on screen.
  const auto card = [&](const Services::Record& r) {
    const Json& s = *r;
    const qint64 id = jsonInt(s, "id");
    const bool isSelected = selected && *selected == id;
    const bool connectedHere = isSelected && _d.vpn.connected() && _d.vpn.current();
    int count = 0;
    std::optional<int> best;
    // The controller's list gives the count and best latency of the chosen service. Any other
    // service has only its own "servers" array to count and no latency.
    if (isSelected) {
      ServerGroup group;
      for (const ServerPtr& p : *_d.vpn.servers())
        if (p->id == id) group.servers << p;
      count = int(group.servers.size());
      if (!servers::isWireguard(s)) best = group.best();
    } else if (s.contains("servers") && s["servers"].is_array()) {
      count = int(s["servers"].size());
    }
    // Only the chosen service can be open, and it is open unless the user has collapsed it.
    const bool expanded = isSelected && !_collapsed.count(id);
    rows << _serviceRow(s, isSelected, connectedHere, expanded, count, best);
    if (expanded) _serverRows(rows, s, connectedHere);
  };

  const bool none = ts.active.empty() && ts.inactive.empty();
  // Three cases: no service at all gives the empty card with buy and import, active ones give
  // note, cards and import button, and a tab with only inactive ones gets just their cards at the
  // end.
  if (_tab == QLatin1String("wg")) {
    if (none) {
      ServerRow empty;
      empty.kind = QStringLiteral("empty");
      empty.key = QStringLiteral("empty");
      empty.icon = QStringLiteral("\U0001F6E1\uFE0F");
      empty.title = t().wgEmptyTitle();
      empty.subtitle = t().wgEmptyInfo();
      empty.action = t().buyNational();
      empty.importButton = true;
      rows << empty;
    } else if (!ts.active.empty()) {
      ServerRow note;
      note.kind = QStringLiteral("note");
      note.key = QStringLiteral("note");
      note.title = t().wgServers() + kDot + t().wgOneDevice();
      rows << note;
      for (const Services::Record& r : ts.active) card(r);
      ServerRow import;
      import.kind = QStringLiteral("import");
      import.key = QStringLiteral("import");
      import.title = t().importButton();
      rows << import;
    }
  } else if (ts.active.empty() && allPending(ts.inactive)) {
    // Nothing to connect with here yet. Services still being set up keep their cards below.
    ServerRow empty;
    empty.kind = QStringLiteral("empty");
    empty.key = QStringLiteral("empty");
    empty.icon = QStringLiteral("⚡");
    // The tab may be empty while a pending service is known elsewhere, so all services are asked.
    // While one is being set up, no buy button is offered.
    if (anyPending(all)) {
      empty.subtitle = t().serversBuilding();
    } else {
      empty.subtitle = t().noServiceBuyTab();
      empty.action = t().buyService();
    }
    rows << empty;
  } else if (!ts.active.empty()) {
    ServerRow header;
    header.kind = QStringLiteral("header");
    header.key = QStringLiteral("header");
    header.title = t().v2rayServers();
    rows << header;
    ServerRow automatic;
    automatic.kind = QStringLiteral("auto");
    automatic.key = QStringLiteral("auto");
    automatic.icon = QStringLiteral("⚡");
    automatic.title = t().autoFastest();
    // The controller's fastest server is named only when the chosen service is in this tab;
    // otherwise the card would advertise a server not listed here.
    const ServerPtr fastest = ts.selectedHere ? _d.vpn.fastest() : nullptr;
    automatic.subtitle = fastest ? t().fastestNow(ConfigsModel::isolate(displayName(*fastest))) : t().fastestOnConnect();
    automatic.selected = !_d.vpn.serverLink() && ts.selectedHere;
    rows << automatic;
    for (const Services::Record& r : ts.active) card(r);
  }
  for (const Services::Record& r : ts.inactive) rows << _inactiveRow(*r);
  if (_d.vpn.testing() && _tab != QLatin1String("wg")) {
    ServerRow waiting;
    waiting.kind = QStringLiteral("waiting");
    waiting.key = QStringLiteral("waiting");
    rows << waiting;
  }
  _rows.sync(rows);

  QVariantList tabs = categoryTabs(all);
  // The category bar is announced only when its content differs, so a latency result does not make
  // the view rebuild its tabs.
  if (tabs != _categoryTabs) {
    _categoryTabs = std::move(tabs);
    emit categoriesChanged();
  }
  emit changed();
}

// ---------------------------------------------------------------- what the user does

void ServersScreenModel::pickCategory(const QString& category) {
  // _chooseTab() falls back on this copy, so it must follow the pick as well.
  _savedTab = category;
  _d.tab.pick(category);
  rebuild();
}

// A tap on another active card chooses it and makes sure it opens; a tap on the chosen one folds
// or unfolds it. Inactive cards and unknown ids do nothing.
void ServersScreenModel::tapCard(qint64 id) {
  const Services::Record r = _record(id);
  if (!r || status(*r) != QLatin1String("active")) return;
  const std::optional<qint64> selected = _d.services.selected();
  if (!selected || *selected != id) {
    _collapsed.erase(id);
    spawnQuiet(_d.services.choose(id));
    return;
  }
  if (_collapsed.count(id))
    _collapsed.erase(id);
  else
    _collapsed.insert(id);
  // The collapsed set sends no signal of its own, so the rows are rebuilt by hand.
  rebuild();
}

// The automatic choice works within the chosen service. If that is not active in this tab, the
// tab's first active service is chosen first, so the tap applies to what the user is looking at.
QCoro::Task<> ServersScreenModel::automatic() {
  const std::weak_ptr<int> alive = _alive;
  const TabServices ts = _tabServices();
  if (!ts.selectedHere && !ts.active.empty()) co_await _d.services.choose(jsonInt(*ts.active.front(), "id"));
  if (alive.expired()) co_return;
  co_await pick(std::nullopt);
}

QCoro::Task<> ServersScreenModel::pick(std::optional<QString> link) {
  const std::weak_ptr<int> alive = _alive;
  // QML passes a plain string, so an empty one stands for no link, which is the automatic choice.
  if (link && link->isEmpty()) link.reset();
  // The sheet goes before the switch, which may take a while; the screen may be gone when it ends,
  // hence the check before rebuild().
  if (_d.inSheet) emit closeRequested();
  co_await _d.vpn.switchTo(link);
  if (!alive.expired()) rebuild();
}

// Takes the link by value, since the coroutine can outlive the caller's string.
QCoro::Task<> ServersScreenModel::connectTo(QString link) {
  const std::weak_ptr<int> alive = _alive;
  if (_d.inSheet) emit closeRequested();
  emit tabRequested(0);
  // A local reference, so the code after a wait reaches the controller without going through this.
  Vpn& vpn = _d.vpn;
  // A tile of a service that is not the chosen one: its service becomes the chosen one.
  for (const ServerPtr& s : *vpn.servers())
    if (s->link == link) {
      if (_d.services.selected() != s->id) co_await _d.services.choose(s->id);
      // Leaves the loop right after the wait, because choosing a service may have changed the list
      // being walked.
      break;
    }
  // Read only now, since choosing the service may have changed it.
  const QString state = vpn.state();
  if (state == ConnectionStatus::kConnected || state == ConnectionStatus::kConnecting) {
    co_await vpn.switchTo(link);
    co_return;
  }
  // Nothing is running: the server is only chosen here, and one of the hooks below starts the
  // connection. With neither hook set, it stays at the choice.
  co_await vpn.choose(link);
  if (alive.expired()) co_return;
  if (_d.connectIfIdle)
    _d.connectIfIdle();
  else if (Desktop::I().connectIfIdle)
    Desktop::I().connectIfIdle();
}

QCoro::Task<> ServersScreenModel::refresh() {
  const std::weak_ptr<int> alive = _alive;
  _refreshing = true;
  emit changed();
  try {
    // Failures are caught here so that the refreshing flag below is cleared either way; otherwise
    // the view would keep showing a refresh.
    co_await _d.services.refresh();
  } catch (...) {
    wlog(QStringLiteral("services: ") + errorText(std::current_exception()));
    if (!alive.expired()) toast(t().serverUnreachableShort());
  }
  if (alive.expired()) co_return;
  _refreshing = false;
  emit changed();
  // Runs after a failed refresh too, on the servers already known. It is not awaited, so the
  // refresh indicator ends with the services' answer and not with the last latency.
  spawnQuiet(_d.vpn.testAll());
}

void ServersScreenModel::pingAll() {
  if (canPingAll()) spawnQuiet(_d.vpn.testAll());
}

void ServersScreenModel::askDelete(qint64 id) {
  if (const Services::Record r = _record(id)) emit deleteAsked(id, jsonText(*r, "name"));
}

QCoro::Task<> ServersScreenModel::removeService(qint64 id) {
  // Looked up again because time passes between the question and the answer; a service that has
  // left the list by then is skipped.
  const Services::Record r = _record(id);
  if (!r) co_return;
  co_await deleteWireguard(_d.vpn, _d.services, r);
}

void ServersScreenModel::renew(qint64 id) {
  const Services::Record r = _record(id);
  if (!r) return;
  if (_d.renew)
    _d.renew(*r);
  else
    emit buyRequested();
}

// ---------------------------------------------------------------- the compact list

QVariant CompactServerRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _rows.size()) return {};
  const CompactServerRow& r = _rows[index.row()];
  switch (role) {
    case KeyRole: return r.key;
    case LinkRole: return r.link;
    case NameRole: return r.name;
    case LatencyRole: return r.latency;
    case ToneRole: return r.tone;
    case SelectedRole: return r.selected;
    default: return {};
  }
}

QHash<int, QByteArray> CompactServerRows::roleNames() const {
  return {{KeyRole, "rowKey"}, {LinkRole, "link"}, {NameRole, "name"}, {LatencyRole, "latency"}, {ToneRole, "tone"}, {SelectedRole, "selected"}};
}

ServerListModel::ServerListModel(QObject* parent) : ServerListModel(Deps{}, parent) {}

// Needs no statusChanged, since none of these rows shows the connection state. testingChanged
// matters even when no row differs, because changed also announces the testing property.
ServerListModel::ServerListModel(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)) {
  for (auto signal : {&Vpn::serversChanged, &Vpn::serverLinkChanged, &Vpn::testingChanged})
    connect(&_d.vpn, signal, this, &ServerListModel::rebuild);
  connect(&Lang::I(), &Lang::codeChanged, this, &ServerListModel::rebuild);
  rebuild();
}

// Unlike the full screen, it keeps the controller's order and takes the servers of all ids.
void ServerListModel::rebuild() {
  QList<CompactServerRow> rows;
  const std::optional<QString>& chosen = _d.vpn.serverLink();
  CompactServerRow automatic;
  automatic.key = QStringLiteral("auto");
  automatic.name = t().autoFastest();
  automatic.selected = !chosen;
  rows << automatic;
  QHash<QString, int> seen;
  for (const ServerPtr& s : *_d.vpn.servers()) {
    CompactServerRow row;
    const int again = seen[s->link]++;
    row.key = QStringLiteral("s:") + s->link + (again ? QStringLiteral("#%1").arg(again) : QString());
    row.link = s->link;
    row.name = s->name;
    row.selected = chosen && *chosen == s->link;
    // Three cases: no measurement gives a dash, a positive ping its value, and 0 or less counts as
    // down. 399 is still "ok", 400 already "warn".
    if (!s->ping) {
      row.latency = QStringLiteral("—");
      row.tone = QStringLiteral("muted");
    } else if (*s->ping > 0) {
      row.latency = faDigits(*s->ping) + QStringLiteral(" ms");
      row.tone = *s->ping < 400 ? QStringLiteral("ok") : QStringLiteral("warn");
    } else {
      row.latency = t().down();
      row.tone = QStringLiteral("err");
    }
    rows << row;
  }
  _rows.sync(rows);
  emit changed();
}

// The automatic row has an empty link, which becomes no link for the controller.
void ServerListModel::pick(const QString& link) {
  spawnQuiet(_d.vpn.switchTo(link.isEmpty() ? std::nullopt : std::optional<QString>(link)));
}

void ServerListModel::pingAll() {
  // A second tap during a test is dropped, whichever action the button has.
  if (_d.vpn.testing()) return;
  if (_d.pingAll)
    _d.pingAll();
  else
    spawnQuiet(_d.vpn.testAll());
}

void ServersScreenModel::toast(const QString& text) {
  if (_d.toast)
    _d.toast(text);
  else
    Feedback::I().toast(text);
}

}  // namespace kestro
