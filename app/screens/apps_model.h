#pragma once
// The apps screen ("Apps without VPN"): the one place where the user edits the bypass list —
// programs of the catalogue or picked as files, browser web apps, single sites and the switch
// for all Iranian sites. Every change is saved at once; a running connection takes it when the
// user agrees to a short reconnect as the page closes.
#include <QAbstractListModel>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "engine/webapp_discovery.h"
#include "kit/async.h"
#include "os/apps.h"
#include "vpn.h"
#include "widgets/app_icons.h"

namespace kestro {

// The rows of the scrolling list, of every kind, in order. Rows change one at a time.
class AppRows : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role { KindRole = Qt::UserRole + 1, KeyRole, ValueRole, TitleRole, SubtitleRole, IconRole, IconKeyRole, OnRole };
  struct Row {
    // "header", "site", "webapp", "divider", "program", "systemToggle" or "system"
    QString kind;
    QString key;    // unique in the list
    QString value;  // what the row's actions name: an entry, an app id, an executable
    QString title, subtitle;
    // "globe", "app" (the generic icons), "" (an empty space while it loads) or an image URL
    QString icon;
    QString iconKey;  // the icon to ask for while it is ""
    bool on = false;
    bool operator==(const Row&) const = default;
  };

  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Brings the rows to `rows` with as few removals, moves and insertions as it takes.
  void sync(const QList<Row>& rows);
  const QList<Row>& rows() const { return _rows; }

 private:
  QList<Row> _rows;
};

// A question with one or two buttons the screen awaits (the browser warning, the apply
// question, the note that a web app cannot be told apart). The view opens and closes with it.
class AppsQuestion : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString noText READ noText NOTIFY changed)
  Q_PROPERTY(QString yesText READ yesText NOTIFY changed)

 public:
  using QObject::QObject;
  // True or false by the button, none when closed without one. A newer question closes this one.
  QCoro::Task<std::optional<bool>> ask(QString title, QString text, QString noText, QString yesText);
  bool open() const { return _answer.has_value(); }
  QString title() const { return _title; }
  QString text() const { return _text; }
  QString noText() const { return _no; }
  QString yesText() const { return _yes; }
  Q_INVOKABLE void answer(bool yes) { settle(yes); }
  Q_INVOKABLE void dismiss() { settle(std::nullopt); }

 signals:
  void changed();

 private:
  void settle(std::optional<bool> value);
  QString _title, _text, _no, _yes;
  std::optional<Deferred<std::optional<bool>>> _answer;
};

// Asks for a site's address and keeps asking until it is one (cleanDomain).
class DomainDialog : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString initial READ initial NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString hint READ hint CONSTANT)

 public:
  // The example in the field's hint and in the error: a well-known Iranian site.
  static constexpr const char* kExample = "digikala.com";

  using QObject::QObject;
  // The clean domain, or none when cancelled.
  QCoro::Task<std::optional<QString>> ask(QString title, QString text, QString initial);
  bool open() const { return _answer.has_value(); }
  QString title() const { return _title; }
  QString text() const { return _text; }
  QString initial() const { return _initial; }
  QString error() const { return _error; }
  QString hint() const;
  // "Add" or the field's submit: closes with the clean domain, or shows the error.
  Q_INVOKABLE void submit(const QString& typed);
  Q_INVOKABLE void cancel();

 signals:
  void changed();

 private:
  QString _title, _text, _initial, _error;
  std::optional<Deferred<std::optional<QString>>> _answer;
};

// The web apps of one browser to choose from, for a picked web-app launcher.
class WebAppPicker : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool open READ open NOTIFY changed)
  // One map per app: name, icon (an image URL or "globe").
  Q_PROPERTY(QVariantList options READ options NOTIFY changed)
  Q_PROPERTY(QString title READ title CONSTANT)

 public:
  using QObject::QObject;
  QCoro::Task<std::optional<int>> ask(QVariantList options);
  bool open() const { return _answer.has_value(); }
  QVariantList options() const { return _options; }
  QString title() const;
  Q_INVOKABLE void choose(int index);
  Q_INVOKABLE void dismiss();

 signals:
  void changed();

 private:
  void settle(std::optional<int> value);
  QVariantList _options;
  std::optional<Deferred<std::optional<int>>> _answer;
};

// What the bypass list holds, as the options' help and the configs screen sum it up.
QString appsSummary(qsizetype entries);

class AppsScreenModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Screens")
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
  Q_PROPERTY(bool iranOn READ iranOn NOTIFY changed)
  Q_PROPERTY(bool showSystem READ showSystem NOTIFY changed)
  Q_PROPERTY(QString info READ info CONSTANT)
  Q_PROPERTY(AppRows* rows READ rows CONSTANT)
  Q_PROPERTY(AppsQuestion* question READ question CONSTANT)
  Q_PROPERTY(DomainDialog* domainDialog READ domainDialog CONSTANT)
  Q_PROPERTY(WebAppPicker* picker READ picker CONSTANT)
  // The file picker's filter: "*.exe" where programs are .exe files.
  Q_PROPERTY(QStringList programFilter READ programFilter CONSTANT)

 public:
  struct Deps {
    Vpn& vpn = Vpn::I();
    AppIcons& icons = AppIcons::I();
    // The program catalogue; none: the system's.
    std::function<std::vector<os::PcApp>()> listApps;
    // The browsers' web apps (may throw); none: this machine's.
    std::function<QList<webapps::WebApp>()> listWebApps;
    // A picked program's name; none: the catalogue's friendlyName.
    std::function<std::optional<QString>(const QString& path)> friendlyName;
    // Shows a short message; none: Feedback.
    std::function<void(const QString&)> toast;
  };

  explicit AppsScreenModel(QObject* parent = nullptr);
  AppsScreenModel(Deps deps, QObject* parent = nullptr);
  ~AppsScreenModel() override;

  bool loading() const { return !_apps.has_value(); }
  QString query() const { return _query; }
  void setQuery(const QString& text);
  bool iranOn() const { return _bypass.contains(QStringLiteral("iran:sites")); }
  bool showSystem() const { return _showSystem; }
  QString info() const;
  AppRows* rows() { return &_rows; }
  const AppRows* rows() const { return &_rows; }
  AppsQuestion* question() { return &_question; }
  DomainDialog* domainDialog() { return &_domain; }
  WebAppPicker* picker() { return &_picker; }
  QStringList programFilter() const;
  const QSet<QString>& bypass() const { return _bypass; }
  const QSet<QString>& top() const { return _top; }
  const std::optional<std::vector<os::PcApp>>& apps() const { return _apps; }
  const QList<webapps::WebApp>& webApps() const { return _webApps; }

  // The page is shown: the catalogue loads once, as a deferred task.
  Q_INVOKABLE void start();
  QCoro::Task<> load();

  Q_INVOKABLE void setIran(bool on);
  Q_INVOKABLE void setProgram(const QString& exe, bool on) { spawn(switchProgram(exe, on)); }
  Q_INVOKABLE void setWebApp(const QString& id, bool on) { spawn(switchWebApp(id, on)); }
  Q_INVOKABLE void deleteSite(const QString& entry);
  Q_INVOKABLE void toggleSystem();
  Q_INVOKABLE void addSite() { spawn(askSite()); }
  // "Add app": the view opens the file picker and hands its choice to picked().
  Q_INVOKABLE void addApp() { emit pickRequested(); }
  Q_INVOKABLE void picked(const QString& path) { spawn(addPicked(path)); }
  Q_INVOKABLE void pickedUrl(const QUrl& file) { picked(file.toLocalFile()); }
  // A row's icon is needed (the row was built).
  Q_INVOKABLE void wantIcon(const QString& key) { _d.icons.request(key); }
  // Whether the page may close now; otherwise the apply question is up and closeRequested
  // follows its answer.
  Q_INVOKABLE bool leave();
  // The page went away.
  Q_INVOKABLE void closed();

  // The steps, for tests to await.
  QCoro::Task<> switchProgram(QString exe, bool on);
  QCoro::Task<> switchWebApp(QString id, bool on);
  QCoro::Task<> askSite();
  QCoro::Task<> addPicked(QString path);
  QCoro::Task<> askApply();

  // The browsers' own executables: switching one on sends every site of that browser direct.
  static bool isBrowser(const QString& exe);
  // A search text made comparable: trimmed, lower case, Arabic yeh and kaf as Persian, no
  // zero-width non-joiner.
  static QString searchable(const QString& text);

 signals:
  void changed();
  void pickRequested();
  // The apply question was answered: the view closes the page.
  void closeRequested();

 private:
  void save();
  void rebuild();
  QList<AppRows::Row> buildRows() const;
  AppRows::Row programRow(const os::PcApp& app, bool compact) const;
  QString iconOf(const QString& key, const QString& fallback) const;
  void toast(const QString& text);
  QCoro::Task<> pickWebApp(QString exe);
  bool sameAsBefore() const;

  Deps _d;
  QSet<QString> _bypass, _before, _top;
  QString _query;
  std::optional<std::vector<os::PcApp>> _apps;
  QList<webapps::WebApp> _webApps;
  bool _showSystem = false;
  bool _asked = false;
  bool _apply = false;
  bool _started = false;
  bool _open = true;
  AppRows _rows;
  AppsQuestion _question;
  DomainDialog _domain;
  WebAppPicker _picker;
  // Work that ends after the page closed does nothing.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro
