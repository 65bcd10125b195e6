#pragma once
// The servers screen: the user's services sorted into category tabs, each active service a
// card that opens to its servers, the automatic (fastest) choice, connecting at once,
// measuring all servers and refreshing. It is the home shell's servers tab and, in sheet form,
// the sheet the connect screen opens.
//
// Everything the screen lists is one flat list of rows (headers, cards, server tiles, empty
// cards), rebuilt from the controller and the services and brought there one row at a time:
// a latency result repaints, or moves, only the tile it is about.
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>

#include "kit/async.h"
#include "kit/prefs.h"
#include "screens/row_model.h"
#include "screens/servers_tab.h"
#include "services.h"
#include "vpn.h"

namespace kestro {

struct ServerRow {
  // "header" (the V2Ray title and Ping all), "note" (the WireGuard line), "auto" (the
  // automatic card), "service" (a card's head), "server" (a tile in an open card),
  // "serversEmpty" (an open card without servers), "empty" (a tab without services),
  // "import" (the import button), "inactive" (a service that is not active), "waiting".
  QString kind;
  QString key;
  qint64 id = 0;  // the service (of a card, a tile, an inactive card)
  QString link;   // a tile's server
  QString icon;   // an emoji, or a tile's flag
  QString title;
  // A card's parts line; a tile's WireGuard place; an empty card's text; an inactive card's
  // name; the automatic card's line.
  QString subtitle;
  QString chip;    // an inactive card's status
  QString tone;    // of the chip or the frame: "ok", "warn", "err", "muted", "acc"
  QString action;  // a button's label; empty: no button
  QVariant ping;   // ms; null when never measured
  int bars = 0;    // signal bars lit, 0…3
  bool selected = false;   // card: the chosen service; auto: highlighted; tile: the chosen server
  bool connected = false;  // card: connected through it; tile: the connected server
  bool expanded = false;   // card: open
  bool wireguard = false;
  bool fastest = false;    // tile: the controller's fastest
  bool last = false;       // tile or serversEmpty: the last row of its open card
  bool importButton = false;  // empty card: with the import button
  bool operator==(const ServerRow&) const = default;
};

class ServerRows : public RowModel<ServerRow> {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    KeyRole, IdRole, LinkRole, IconRole, TitleRole, SubtitleRole, ChipRole, ToneRole, ActionRole, PingRole,
    BarsRole, SelectedRole, ConnectedRole, ExpandedRole, WireguardRole, FastestRole, LastRole, ImportRole
  };
  using RowModel::RowModel;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
};

// The tabs of a category bar for these services: {cat, icon, label, badge}, badge the number
// of active services in the language's digits ("" for none).
QVariantList categoryTabs(const std::vector<Services::Record>& services);
// The signal bars of a latency: 0 without an answer, 1 from 800 ms, 2 from 300 ms, else 3.
int signalBars(const std::optional<int>& ping);
// A copy of the servers in the order the screen lists them: "2.5x" servers last, then by
// latency (never measured counts as 50000 ms, no answer as 90000 ms).
QList<ServerPtr> listedOrder(QList<ServerPtr> servers);

class ServersScreenModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Screens")
  Q_PROPERTY(ServerRows* rows READ rows CONSTANT)
  Q_PROPERTY(QVariantList categories READ categories NOTIFY categoriesChanged)
  Q_PROPERTY(QString tab READ tab NOTIFY changed)
  Q_PROPERTY(bool showCategories READ showCategories NOTIFY changed)
  Q_PROPERTY(bool inSheet READ inSheet CONSTANT)
  Q_PROPERTY(bool testing READ testing NOTIFY changed)
  Q_PROPERTY(bool canPingAll READ canPingAll NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  // A self-update is ready: the update card shows above the list.
  Q_PROPERTY(bool updateReady READ updateReady NOTIFY changed)

 public:
  struct Deps {
    Vpn& vpn = Vpn::I();
    Services& services = Services::I();
    Prefs& prefs = Prefs::I();
    ServersTab& tab = ServersTab::I();
    // In the connect screen's sheet (a grab handle and a title in the list, no top bar).
    bool inSheet = false;
    // The connect screen's hook that starts a connection unless one is up or starting; none:
    // the one installed on the process desktop.
    std::function<void()> connectIfIdle;
    // Opens the renewal of a service; empty: the buy page instead.
    std::function<void(const Json& service)> renew;
    // Whether a self-update is ready, and change notices of it; empty: never.
    std::function<bool()> updateReady;
    std::function<std::function<void()>(std::function<void()> changed)> listenUpdate;
    // Shows a short message; none: Feedback.
    std::function<void(const QString&)> toast;
  };

  explicit ServersScreenModel(QObject* parent = nullptr);
  ServersScreenModel(Deps deps, QObject* parent = nullptr);
  ~ServersScreenModel() override;

  ServerRows* rows() { return &_rows; }
  QVariantList categories() const { return _categoryTabs; }
  QString tab() const { return _tab; }
  bool showCategories() const { return _cats.size() >= 2; }
  bool inSheet() const { return _d.inSheet; }
  bool testing() const { return _d.vpn.testing(); }
  bool canPingAll() const;
  bool refreshing() const { return _refreshing; }
  bool updateReady() const { return _d.updateReady && _d.updateReady(); }
  const std::set<qint64>& collapsed() const { return _collapsed; }

  Q_INVOKABLE void pickCategory(const QString& category);
  Q_INVOKABLE void tapAutomatic() { spawnQuiet(automatic()); }
  Q_INVOKABLE void tapCard(qint64 id);
  // A tile: its server is chosen (the connection moves there when one runs).
  Q_INVOKABLE void tapServer(const QString& link) { spawnQuiet(pick(link)); }
  Q_INVOKABLE void connectNow(const QString& link) { spawnQuiet(connectTo(link)); }
  Q_INVOKABLE void pullRefresh() { spawnQuiet(refresh()); }
  Q_INVOKABLE void pingAll();
  // The delete button of a WireGuard card: the view asks first (deleteAsked).
  Q_INVOKABLE void askDelete(qint64 id);
  Q_INVOKABLE void confirmDelete(qint64 id) { spawn(removeService(id)); }
  Q_INVOKABLE void renew(qint64 id);
  Q_INVOKABLE void buy() { emit buyRequested(); }
  Q_INVOKABLE void openImport() { emit importRequested(); }

  // The steps, for tests to await.
  QCoro::Task<> automatic();
  // Pick: none is the automatic choice.
  QCoro::Task<> pick(std::optional<QString> link);
  QCoro::Task<> connectTo(QString link);
  QCoro::Task<> refresh();
  QCoro::Task<> removeService(qint64 id);
  // Rebuilds the rows from what the screen shows now.
  void rebuild();

 signals:
  void changed();
  void categoriesChanged();
  // In a sheet: it closes (before a pick or a connect).
  void closeRequested();
  // The home shell shows this tab.
  void tabRequested(int index);
  void buyRequested();
  void importRequested();
  // The view asks whether to delete the service's config.
  void deleteAsked(qint64 id, const QString& name);

 private:
  struct TabServices {
    std::vector<Services::Record> active, inactive;
    bool selectedHere = false;
  };
  TabServices _tabServices() const;
  void _chooseTab();
  Services::Record _record(qint64 id) const;
  ServerRow _serviceRow(const Json& service, bool selected, bool connectedHere, bool expanded, int count,
                        std::optional<int> best) const;
  void _serverRows(QList<ServerRow>& rows, const Json& service, bool connectedHere) const;
  ServerRow _inactiveRow(const Json& service) const;
  void toast(const QString& text);

  Deps _d;
  ServerRows _rows;
  std::set<qint64> _collapsed;
  std::optional<QString> _savedTab;
  QStringList _cats;
  QVariantList _categoryTabs;
  QString _tab;
  bool _refreshing = false;
  QString _lastState;
  std::function<void()> _unlistenUpdate;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

// One row of the compact server list: the automatic row, or a server with its latency.
struct CompactServerRow {
  QString key;
  QString link;     // empty for the automatic row
  QString name;
  QString latency;  // "—", "{ms} ms" or "Down"; empty for the automatic row
  QString tone;     // "muted", "ok" (below 400 ms), "warn", "err" (down)
  bool selected = false;
  bool operator==(const CompactServerRow&) const = default;
};

class CompactServerRows : public RowModel<CompactServerRow> {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role { KeyRole = Qt::UserRole + 1, LinkRole, NameRole, LatencyRole, ToneRole, SelectedRole };
  using RowModel::RowModel;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
};

// The compact server list under the configs screen's shown config: the automatic row and one
// row per server of the controller, with its name as the service gives it; a row is chosen
// with a tap.
class ServerListModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by its screen")
  Q_PROPERTY(CompactServerRows* rows READ rows CONSTANT)
  Q_PROPERTY(bool testing READ testing NOTIFY changed)

 public:
  struct Deps {
    Vpn& vpn = Vpn::I();
    // The Ping all button's action; none: a latency test of all servers.
    std::function<void()> pingAll;
  };

  explicit ServerListModel(QObject* parent = nullptr);
  ServerListModel(Deps deps, QObject* parent = nullptr);

  CompactServerRows* rows() { return &_rows; }
  bool testing() const { return _d.vpn.testing(); }

  // A row: its server, or (empty) the automatic choice.
  Q_INVOKABLE void pick(const QString& link);
  Q_INVOKABLE void pingAll();
  void rebuild();

 signals:
  void changed();

 private:
  Deps _d;
  CompactServerRows _rows;
};

// The service's card title: a WireGuard service's cleaned name; else its type without emoji,
// or its name when that is empty.
QString serviceTitle(const Json& service);
// The service's icon: the shield for WireGuard, else the emoji of its type.
QString serviceIcon(const Json& service);

// Deletes a service's config (the delete dialog's "Delete"): when the tunnel is up through
// one of its servers it disconnects first; local records leave the store, the account's
// WireGuard services are hidden until they change.
QCoro::Task<> deleteWireguard(Vpn& vpn, Services& services, Services::Record service);

}  // namespace kestro
