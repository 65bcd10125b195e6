/*
 * Imports one config at a time through LocalServices, from the clipboard, a file or typed text.
 * The entry points read their input and hand run() a label and a coroutine that does the import.
 * run() keeps the label in _kind until the coroutine ends, and a label already there turns a new
 * import away. It ends by storing the failure text, if there is one, and emitting added() when a
 * name came back.
 */
#include "screens/add_sheet_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include "kit/async.h"
#include "kit/log.h"
#include "l10n/lang.h"

namespace kestro {

AddSheetModel::AddSheetModel(QObject* parent) : AddSheetModel(Deps{}, parent) {}

AddSheetModel::AddSheetModel(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)) {
  if (!_d.clipboard)
    _d.clipboard = [] {
      if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return QString();
      const QClipboard* c = QGuiApplication::clipboard();
      return c ? c->text() : QString();
    };
  if (!_d.clipboardFile) _d.clipboardFile = &AddSheetModel::systemClipboardFile;
}

// Only the end of the lower-cased name counts: "Home.CONF" passes, "home.conf.bak" does not.
bool AddSheetModel::importable(const QString& fileName) {
  const QString name = fileName.toLower();
  for (const char* ext : {".zip", ".conf", ".txt", ".json"})
    if (name.endsWith(QLatin1String(ext))) return true;
  return false;
}

QString AddSheetModel::systemClipboardFile() {
  // Programs without a display (the command line, tests) have no clipboard.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
  const QClipboard* c = QGuiApplication::clipboard();
  const QMimeData* data = c ? c->mimeData() : nullptr;
  if (!data) return {};
  QList<QUrl> urls = data->urls();
  // GNOME's file managers copy as "copy\nfile:///…".
  if (urls.isEmpty() && data->hasFormat(QStringLiteral("x-special/gnome-copied-files"))) {
    const QStringList lines = QString::fromUtf8(data->data(QStringLiteral("x-special/gnome-copied-files"))).split(QLatin1Char('\n'));
    for (const QString& line : lines.mid(1)) urls << QUrl(line.trimmed());
  }
  for (const QUrl& url : urls)
    if (url.isLocalFile() && importable(url.fileName())) return url.toLocalFile();
  return {};
}

void AddSheetModel::set(const QString& kind, const QString& error) {
  if (kind == _kind && error == _error) return;
  _kind = kind;
  _error = error;
  emit changed();
}

QCoro::Task<> AddSheetModel::run(QString kind, std::function<QCoro::Task<std::optional<QString>>()> action) {
  if (!_kind.isEmpty()) co_return;
  // The coroutine can outlive the model, so this weak pointer is taken before the await and tested
  // before a member is touched again.
  const std::weak_ptr<int> alive = _alive;
  set(kind, QString());
  std::optional<QString> name;
  QString failure;
  try {
    // The captures live in the lambda object, which run() holds by value, so they last until the
    // import ends.
    name = co_await action();
  } catch (const ImportError& e) {
    failure = e.message();
  } catch (...) {
    wlog(QStringLiteral("add: ") + errorText(std::current_exception()));
    failure = t().importFailed();
  }
  if (alive.expired()) co_return;
  set(QString(), failure);
  // The model is idle again before added() goes out, so a receiver can start another import at
  // once.
  if (name) emit added(*name);
}

void AddSheetModel::pasteClipboard() {
  // run() makes the same test, but here it also spares reading the clipboard during an import.
  if (!_kind.isEmpty()) return;
  const QString file = _d.clipboardFile();
  const QString text = file.isEmpty() ? _d.clipboard().trimmed() : QString();
  LocalServices& local = _d.local;
  spawn(run(QStringLiteral("clip"), [file, text, &local]() -> QCoro::Task<std::optional<QString>> {
    if (!file.isEmpty()) {
      const QPair<QString, int> made = co_await local.importFile(file);
      co_return made.first;
    }
    // Thrown inside the action so that run() shows it like a failed import.
    if (text.isEmpty()) throw ImportError(t().clipboardEmpty());
    co_return co_await local.importText(text);
  }));
}

void AddSheetModel::addFile(const QString& path) {
  // File dialogs hand over URLs.
  const QString file = path.startsWith(QLatin1String("file:")) ? QUrl(path).toLocalFile() : path;
  LocalServices& local = _d.local;
  // A cancelled picker is a file import that yields nothing: the old error goes, nothing else.
  spawn(run(QStringLiteral("zip"), [file, &local]() -> QCoro::Task<std::optional<QString>> {
    if (file.isEmpty()) co_return std::nullopt;
    const QPair<QString, int> made = co_await local.importFile(file);
    co_return made.first;
  }));
}

void AddSheetModel::addTyped(const QString& typed) {
  const QString text = typed.trimmed();
  LocalServices& local = _d.local;
  spawn(run(QStringLiteral("typed"), [text, &local]() -> QCoro::Task<std::optional<QString>> {
    if (text.isEmpty()) throw ImportError(t().addTypedHint());
    co_return co_await local.importText(text);
  }));
}

}  // namespace kestro
