#pragma once
// The add sheet: a config from the clipboard, a picked file or typed text, one import at a time.
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "local_services.h"

namespace kestro {

class AddSheetModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Screens")
  // "clip", "zip", "typed", or empty while idle.
  Q_PROPERTY(QString running READ running NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  struct Deps {
    LocalServices& local = LocalServices::I();
    // The clipboard's text; none: the system clipboard.
    std::function<QString()> clipboard;
    // The path of a config file copied to the clipboard (in a file manager), empty when it
    // holds none; none: the system clipboard.
    std::function<QString()> clipboardFile;
  };

  explicit AddSheetModel(QObject* parent = nullptr);
  AddSheetModel(Deps deps, QObject* parent = nullptr);

  QString running() const { return _kind; }
  QString error() const { return _error; }

  // Each is ignored while an import runs; a success emits added() with the config's name.
  // A copied file (.zip, .conf, .txt, .json) is imported as a file, else the copied text.
  Q_INVOKABLE void pasteClipboard();
  // The picked file; an empty path (a cancelled picker) only clears the error.
  Q_INVOKABLE void addFile(const QString& path);
  Q_INVOKABLE void addTyped(const QString& text);

  // One import of `kind`: the action yields the name, or none when there was nothing to do.
  QCoro::Task<> run(QString kind, std::function<QCoro::Task<std::optional<QString>>()> action);

  // The local file the system clipboard holds when it is one the sheet imports, else empty.
  static QString systemClipboardFile();
  // Whether a file name is of a kind the sheet imports.
  static bool importable(const QString& fileName);

 signals:
  void changed();
  void added(const QString& name);

 private:
  void set(const QString& kind, const QString& error);

  Deps _d;
  QString _kind;
  QString _error;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro
