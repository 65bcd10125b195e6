#include "widgets/app_icons.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <QTimer>
#include <QUrl>

#include "os/apps.h"
#include "os/file_io.h"

namespace kestro {

namespace {

constexpr std::size_t kMaxIconFile = 4 * 1024 * 1024;

std::optional<QByteArray> readIconFile(const QString& file) {
  try {
    const auto bytes = os::readRegularFile(file.toStdString(), kMaxIconFile);
    if (!bytes) return std::nullopt;
    return QByteArray::fromStdString(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The live caches by serial, for the image provider.
QHash<int, AppIcons*>& caches() {
  static QHash<int, AppIcons*> all;
  return all;
}

}  // namespace

AppIcons::AppIcons() : AppIcons(Deps{}) {}

AppIcons::AppIcons(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)) {
  static int serials = 0;
  _serial = ++serials;
  caches().insert(_serial, this);
  if (!_d.iconOf) _d.iconOf = [](const std::string& path) { return os::iconOf(path); };
  if (!_d.readFile) _d.readFile = readIconFile;
}

AppIcons::~AppIcons() { caches().remove(_serial); }

AppIcons& AppIcons::I() {
  static AppIcons* icons = new AppIcons;  // never freed
  return *icons;
}

AppIcons::State AppIcons::state(const QString& key) const { return _states.value(key, State::Unknown); }

void AppIcons::request(const QString& key) {
  if (state(key) != State::Unknown) return;
  _states.insert(key, State::Loading);
  _queue << key;
  if (_scheduled) return;
  _scheduled = true;
  QTimer::singleShot(0, this, &AppIcons::next);
}

// One icon per turn of the event loop, so that a list of icons never holds the window up.
void AppIcons::next() {
  _scheduled = false;
  if (_queue.isEmpty()) return;
  const QString key = _queue.takeFirst();
  std::optional<QByteArray> bytes;
  if (key.startsWith(QLatin1String("exe:"))) {
    if (auto b = _d.iconOf(key.mid(4).toStdString())) bytes = QByteArray::fromStdString(*b);
  } else if (key.startsWith(QLatin1String("file:"))) {
    bytes = _d.readFile(key.mid(5));
  }
  const QImage image = bytes ? decode(*bytes, kPixels) : QImage();
  if (image.isNull()) {
    _states.insert(key, State::None);
  } else {
    _images.insert(key, image);
    _states.insert(key, State::Shown);
  }
  if (!_queue.isEmpty()) {
    _scheduled = true;
    QTimer::singleShot(0, this, &AppIcons::next);
  }
  emit ready(key);
}

QString AppIcons::url(const QString& key) const {
  return QStringLiteral("image://appicon/%1/").arg(_serial) + QString::fromLatin1(QUrl::toPercentEncoding(key));
}

QImage AppIcons::imageOfId(const QString& id) {
  const qsizetype slash = id.indexOf(QLatin1Char('/'));
  const AppIcons* cache = caches().value(id.left(slash).toInt());
  if (slash < 0 || !cache) return {};
  return cache->image(QUrl::fromPercentEncoding(id.mid(slash + 1).toLatin1()));
}

QImage AppIcons::decode(const QByteArray& bytes, int size) {
  if (bytes.trimmed().startsWith("<svg") || bytes.contains("<svg ") || bytes.contains("<svg\n")) {
    QSvgRenderer svg(bytes);
    if (!svg.isValid()) return {};
    QImage out(size, size, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    svg.render(&p);
    return out;
  }
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  QImage image = reader.read();
  if (image.isNull()) return {};
  if (image.width() == size && image.height() == size) return image;
  return image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QImage AppIconProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  const QImage image = AppIcons::imageOfId(id);
  if (size) *size = image.size();
  return image;
}

}  // namespace kestro
