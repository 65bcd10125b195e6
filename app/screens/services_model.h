#pragma once
// The services screen ("My services"): a card for every service of the list, the account's
// and the local ones, with status, traffic and time and the actions of each (choose it, renew
// it, copy its subscription link, its details with the QR code, rename or delete local
// configs, delete WireGuard services); and ServiceDetails, the sheet with the subscription
// link, its QR code and the change of the link.
#include <QImage>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "api.h"
#include "kit/async.h"
#include "local_services.h"
#include "screens/row_model.h"
#include "services.h"
#include "vpn.h"

namespace kestro {

struct ServiceCard {
  QString kind;  // "service" (the account's), "local", or "placeholder" while the first list loads
  QString key;
  qint64 id = 0;
  QString name;
  QString type;
  QString icon;      // local: "lock" for WireGuard, "link" otherwise
  QString subtitle;  // local: kind, server count, "on this device"
  // The ring: filled to `ring` (0…1), or empty (-1), around `ringValue` over `ringCaption`.
  double ring = -1;
  QString ringValue, ringCaption;
  QString used, time, status;
  QString statusTone;  // "ok", "warn", "err", "muted"
  bool selected = false;    // chosen for connecting (and active)
  bool tappable = false;    // a tap chooses it
  bool finished = false;
  bool renew = false;
  bool link = false;        // a subscription link to copy and show as QR
  bool wireguard = false;   // a delete button
  bool operator==(const ServiceCard&) const = default;
};

class ServiceCards : public RowModel<ServiceCard> {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    KeyRole, IdRole, NameRole, TypeRole, IconRole, SubtitleRole, RingRole, RingValueRole, RingCaptionRole, UsedRole,
    TimeRole, StatusRole, StatusToneRole, SelectedRole, TappableRole, FinishedRole, RenewRole, LinkRole, WireguardRole
  };
  using RowModel::RowModel;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
};

// The sheet of one service's subscription link: the QR code (the backend's picture for the
// account's services, drawn here for a local subscription), copying, and the change of the
// link.
class ServiceDetailsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the services screen")
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString link READ link NOTIFY changed)
  Q_PROPERTY(QImage qr READ qr NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // The backend can change the link (not for a local subscription).
  Q_PROPERTY(bool canRotate READ canRotate CONSTANT)

 public:
  struct Deps {
    // The backend's QR picture (PNG bytes) and the change of the link (the new link).
    std::function<QCoro::Task<QByteArray>(qint64 id)> qr;
    std::function<QCoro::Task<QString>(qint64 id)> rotate;
    // Fetches the services anew; the controller hears of the renewed links.
    std::function<QCoro::Task<>()> refresh;
    std::function<QCoro::Task<>(qint64 id)> linkRenewed;
    // Puts a text on the clipboard; shows a short message.
    std::function<void(const QString&)> copy;
    std::function<void(const QString&)> toast;
  };

  ServiceDetailsModel(const Json& service, Deps deps, QObject* parent = nullptr);

  QString name() const { return _name; }
  QString link() const { return _link; }
  QImage qr() const { return _qr; }
  bool loading() const { return _loading; }
  QString error() const { return _error; }
  bool busy() const { return _busy; }
  bool canRotate() const { return !_local; }

  // Loads the QR code (when the sheet opens, and from the error's retry).
  Q_INVOKABLE void load() { spawnQuiet(loadQr()); }
  Q_INVOKABLE void copyLink();
  // The change was confirmed in its dialog.
  Q_INVOKABLE void rotate() { spawnQuiet(rotateLink()); }

  QCoro::Task<> loadQr();
  QCoro::Task<> rotateLink();

 signals:
  void changed();

 private:
  Deps _d;
  qint64 _id = 0;
  QString _name;
  QString _link;
  bool _local = false;
  QImage _qr;
  bool _loading = false;
  QString _error;
  bool _busy = false;
  int _loads = 0;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

class ServicesScreenModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Screens")
  Q_PROPERTY(ServiceCards* cards READ cards CONSTANT)
  // The list is empty (and not loading for the first time).
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  // Why the last refresh failed; empty after one that worked.
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(ServiceDetailsModel* details READ details NOTIFY detailsChanged)

 public:
  struct Deps {
    Services& services = Services::I();
    LocalServices& local = LocalServices::I();
    Vpn& vpn = Vpn::I();
    Api& api = Api::I();
    // Opens the renewal of a service; empty: the buy sheet instead.
    std::function<void(const Json& service)> renew;
    // Puts a text on the clipboard; none: the system clipboard.
    std::function<void(const QString&)> copy;
    // Shows a short message; none: Feedback.
    std::function<void(const QString&)> toast;
    // The backend's QR picture and the link change; none: the API's.
    std::function<QCoro::Task<QByteArray>(qint64 id)> qr;
    std::function<QCoro::Task<QString>(qint64 id)> rotate;
  };

  explicit ServicesScreenModel(QObject* parent = nullptr);
  ServicesScreenModel(Deps deps, QObject* parent = nullptr);

  ServiceCards* cards() { return &_cards; }
  bool empty() const;
  bool refreshing() const { return _refreshing; }
  QString error() const { return _error; }
  ServiceDetailsModel* details() const { return _details; }

  Q_INVOKABLE void pullRefresh() { spawnQuiet(refresh()); }
  Q_INVOKABLE void tapCard(qint64 id);
  Q_INVOKABLE void copyLink(qint64 id);
  // "QR code": the details of that service (detailsChanged, then the view opens its sheet).
  Q_INVOKABLE void openDetails(qint64 id);
  Q_INVOKABLE void renew(qint64 id);
  // The delete and rename buttons: the view asks first (deleteAsked, renameAsked).
  Q_INVOKABLE void askDelete(qint64 id);
  Q_INVOKABLE void confirmDelete(qint64 id) { spawn(remove(id)); }
  Q_INVOKABLE void askRename(qint64 id);
  Q_INVOKABLE void renameTo(qint64 id, const QString& name);
  Q_INVOKABLE void buy() { emit buyRequested(); }
  Q_INVOKABLE void openImport() { emit importRequested(); }

  QCoro::Task<> refresh();
  QCoro::Task<> remove(qint64 id);
  // True when the name changed.
  QCoro::Task<bool> rename(qint64 id, QString name);
  void rebuild();

 signals:
  void changed();
  void detailsChanged();
  void deleteAsked(qint64 id, const QString& name);
  void renameAsked(qint64 id, const QString& name);
  void buyRequested();
  void importRequested();

 private:
  Services::Record _record(qint64 id) const;
  ServiceCard _card(const Json& service, bool selected) const;
  ServiceCard _localCard(const Json& service, bool selected) const;
  void copy(const QString& text);
  void toast(const QString& text);

  Deps _d;
  ServiceCards _cards;
  bool _refreshing = false;
  QString _error;
  ServiceDetailsModel* _details = nullptr;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

// The subscription link a card copies and shows: the account's `subscription`, a local
// config's `sub_url`; empty when there is none.
QString subscriptionLink(const Json& service);

}  // namespace kestro
