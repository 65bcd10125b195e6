#pragma once
// The icons of programs and web apps, loaded on demand, one at a time on the event loop, and
// kept for the life of the process (also when loading found nothing). The views show them
// through the image provider "appicon".
#include <QHash>
#include <QImage>
#include <QObject>
#include <QQuickImageProvider>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

namespace kestro {

class AppIcons : public QObject {
  Q_OBJECT

 public:
  enum class State { Unknown, Loading, Shown, None };
  struct Deps {
    // A program's icon as encoded bytes; none: the program catalogue's.
    std::function<std::optional<std::string>(const std::string& path)> iconOf;
    // A file's bytes; none: read from disk.
    std::function<std::optional<QByteArray>(const QString& file)> readFile;
  };

  AppIcons();
  explicit AppIcons(Deps deps, QObject* parent = nullptr);
  ~AppIcons() override;
  // The process cache, created on first use and never freed.
  static AppIcons& I();

  // Keys: "exe:" + a program's path (its icon), "file:" + an image file (a web app's).
  State state(const QString& key) const;
  // Starts loading the icon when nothing is known of it yet.
  void request(const QString& key);
  QImage image(const QString& key) const { return _images.value(key); }
  // What the views load for a key whose icon is shown.
  QString url(const QString& key) const;
  // The image behind such a URL's id (the part after "image://appicon/").
  static QImage imageOfId(const QString& id);
  // Encoded bytes (PNG, ICO, SVG, XPM…) as an image of the given size; null when unreadable.
  static QImage decode(const QByteArray& bytes, int size);

  static constexpr int kPixels = 64;  // 30 logical pixels on screens up to 2× scale

 signals:
  void ready(const QString& key);

 private:
  void next();

  Deps _d;
  QHash<QString, State> _states;
  QHash<QString, QImage> _images;
  QStringList _queue;
  bool _scheduled = false;
  int _serial;  // names this cache in its URLs
};

// Serves AppIcons' images to the views, from the caches only (they load them). Images load
// on the event loop's thread, as the views ask for them synchronously.
class AppIconProvider : public QQuickImageProvider {
 public:
  AppIconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;
};

}  // namespace kestro
