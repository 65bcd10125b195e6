#pragma once
// The configs screen: the configs imported on this device, which one is shown, connecting with
// it, renaming and deleting, and the reminder to sign in after a first connection.
#include <QAbstractListModel>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "local_services.h"
#include "screens/add_sheet_model.h"
#include "screens/servers_model.h"
#include "vpn.h"
#include "widgets/feedback.h"

namespace kestro {

// The cards of the screen, newest first. Rows change one at a time.
class ConfigList : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role { IdRole = Qt::UserRole + 1, NameRole, SubtitleRole, IconRole, ShownRole };
  struct Row {
    qint64 id = 0;
    QString name, subtitle, icon;
    bool shown = false;
    bool operator==(const Row&) const = default;
  };

  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Brings the rows to `rows` by removing, inserting and changing single rows.
  void sync(const QList<Row>& rows);
  const QList<Row>& rows() const { return _rows; }

 private:
  QList<Row> _rows;
};

// The rename dialog's rule: the trimmed name becomes the config's name unless it is empty or
// the name it has; true when the name changed.
QCoro::Task<bool> renameConfig(LocalServices& local, qint64 id, QString name);

class ConfigsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Screens")
  Q_PROPERTY(ConfigList* configs READ configs CONSTANT)
  // The add sheet of this screen, importing into the same store.
  Q_PROPERTY(AddSheetModel* addSheet READ addSheet CONSTANT)
  // The servers of the shown config.
  Q_PROPERTY(ServerListModel* servers READ servers CONSTANT)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(qint64 shownId READ shownIdOrZero NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // The connect row.
  Q_PROPERTY(bool connected READ connected NOTIFY statusChanged)
  Q_PROPERTY(bool connecting READ connecting NOTIFY statusChanged)
  Q_PROPERTY(bool canToggle READ canToggle NOTIFY statusChanged)
  Q_PROPERTY(QString connectedLine READ connectedLine NOTIFY statusChanged)
  // The row into the apps screen: on when something goes without the VPN, and what.
  Q_PROPERTY(bool bypassOn READ bypassOn NOTIFY bypassChanged)
  Q_PROPERTY(QString bypassHelp READ bypassHelp NOTIFY bypassChanged)

 public:
  struct Deps {
    LocalServices& local = LocalServices::I();
    Vpn& vpn = Vpn::I();
    Feedback& feedback = Feedback::I();
    // Whether the user is signed in (holds a token); none: nobody is.
    std::function<bool()> signedIn;
    // A system notification (title, body, link); none: nothing is shown outside the window.
    std::function<void(QString, QString, QString)> notify;
    // The add sheet's clipboard (its text, a copied file); none: the system clipboard.
    std::function<QString()> clipboard;
    std::function<QString()> clipboardFile;
  };

  explicit ConfigsModel(QObject* parent = nullptr);
  ConfigsModel(Deps deps, QObject* parent = nullptr);

  ConfigList* configs() { return &_list; }
  AddSheetModel* addSheet() { return &_addSheet; }
  ServerListModel* servers() { return &_servers; }
  bool empty() const { return _d.local.items().empty(); }
  std::optional<qint64> shownId() const { return _shown; }
  qint64 shownIdOrZero() const { return _shown.value_or(0); }
  bool busy() const { return _busy; }
  QString error() const { return _error; }
  bool connected() const;
  bool connecting() const;
  bool canToggle() const;
  QString connectedLine() const;
  bool bypassOn() const { return !_d.vpn.bypass().isEmpty(); }
  QString bypassHelp() const;

  // Loads the store, shows the newest config with a latency test, then refreshes due
  // subscriptions (and shows the config again when that changed its servers).
  QCoro::Task<> load();
  // Shows a config; with `ping`, its servers are measured.
  void select(std::optional<qint64> id, bool ping = false);
  // Connects with the shown config, or disconnects.
  QCoro::Task<> toggle();
  // True when the name changed.
  QCoro::Task<bool> rename(qint64 id, QString name);
  QCoro::Task<> remove(qint64 id);

  Q_INVOKABLE void start();
  Q_INVOKABLE void tap(qint64 id) { select(id, true); }
  Q_INVOKABLE void pressToggle();
  Q_INVOKABLE void renameTo(qint64 id, const QString& name);
  Q_INVOKABLE void deleteConfig(qint64 id);
  // A config was added on this screen (through its add sheet): it is shown (and measured) and
  // announced.
  void added(const QString& name);
  // The reminder's answers: "tg", "google" or anything else for later.
  Q_INVOKABLE void reminderAnswered(const QString& answer);
  Q_INVOKABLE QString nameOf(qint64 id) const;
  // A name or word set apart inside a text of the language, so that a Persian name keeps its
  // place in an English sentence and a Latin word at the start of a Persian text does not turn
  // the whole line left to right (Unicode isolates).
  Q_INVOKABLE static QString isolate(const QString& text);

 signals:
  void changed();
  void statusChanged();
  void bypassChanged();
  // The reminder dialog should show.
  void remindRequested();
  // The screen closes with "tg" or "google": the sign-in screen starts that way.
  void closed(const QString& result);

 private:
  LocalServices::Record record(std::optional<qint64> id) const;
  bool currentIs(qint64 id) const;
  void sync();
  void setBusy(bool on);
  void setError(const QString& text);
  void remind();

  Deps _d;
  // Work that outlives the screen (a connect, a load) stops touching it once it is gone.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
  ConfigList _list;
  AddSheetModel _addSheet;
  ServerListModel _servers;
  std::optional<qint64> _shown;
  bool _busy = false;
  QString _error;
};

}  // namespace kestro
