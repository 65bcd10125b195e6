/*
 * Turns the bundled map bytes into flat point and ring arrays and holds one copy for the process.
 * The parser moves strictly forward through a bounds-checked cursor, fills the ring tables as it
 * goes, and computes the sines and cosines in a second pass once all points are known. The shared
 * copy sits in a function-local static that the first load() fills; ready() only looks at it and
 * never starts a read.
 */
#include "widgets/world_shapes.h"

#include <QFile>
#include <cmath>
#include <memory>
#include <numbers>

#include "kit/log.h"

namespace kestro {

const QString WorldShapes::kAsset = QStringLiteral(":/qt/qml/Kestro/assets/geo/world110.bin");

namespace {

class Reader {
 public:
  explicit Reader(QByteArrayView b) : _b(b) {}
  uint16_t u16(const char* what) {
    need(2, what);
    const auto* p = reinterpret_cast<const unsigned char*>(_b.data() + _at);
    _at += 2;
    // Assembled byte by byte, so the host's byte order and alignment play no part: the bytes 10 27
    // give 0x2710 = 10000.
    return uint16_t(p[0] | (p[1] << 8));
  }
  int16_t i16(const char* what) { return int16_t(u16(what)); }
  qsizetype at() const { return _at; }
  qsizetype left() const { return _b.size() - _at; }
  void need(qsizetype n, const char* what) const {
    if (left() < n)
      throw WorldShapesError(QStringLiteral("world map: file ends at byte %1 inside %2 (it is %3 bytes long)")
                                 .arg(_at).arg(QLatin1String(what)).arg(_b.size()));
  }

 private:
  QByteArrayView _b;
  qsizetype _at = 0;
};

}  // namespace

WorldShapes WorldShapes::parse(QByteArrayView bytes) {
  WorldShapes w;
  Reader r(bytes);
  std::vector<float> lat, lon;
  const int shapes = r.u16("the shape count");
  // Hundredths of a degree to radians: 18000 becomes pi, 9000 becomes pi / 2.
  constexpr double kRad = std::numbers::pi / 180.0 / 100.0;
  for (int s = 0; s < shapes; ++s) {
    const int id = r.u16("a shape's country id");
    const int rings = r.u16("a shape's ring count");
    for (int k = 0; k < rings; ++k) {
      const int n = r.u16("a ring's point count");
      // Checked up front, so a wrong count fails before anything is read past the end.
      r.need(qsizetype(n) * 4, "a ring's points");
      // The ring's index is taken before ringStart grows, so the first ring is 0. A country id
      // that occurs in several shapes gathers all its rings in one list.
      w.ringsById[id].append(int(w.ringStart.size()));
      w.ringStart.push_back(int32_t(lat.size()));
      w.ringLength.push_back(n);
      for (int i = 0; i < n; ++i) {
        // Saved before the two reads, so the error names the point's first byte.
        const qsizetype at = r.at();
        const int x = r.i16("a longitude");
        const int y = r.i16("a latitude");
        if (x < -18000 || x > 18000 || y < -9000 || y > 9000)
          throw WorldShapesError(QStringLiteral("world map: point at byte %1 is off the globe (%2, %3)")
                                     .arg(at).arg(x).arg(y));
        lon.push_back(float(x * kRad));
        lat.push_back(float(y * kRad));
      }
    }
  }
  if (r.left() != 0)
    throw WorldShapesError(QStringLiteral("world map: %1 bytes after the last of its %2 shapes").arg(r.left()).arg(shapes));
  const size_t n = lat.size();
  w.cosLat.resize(n), w.sinLat.resize(n), w.cosLon.resize(n), w.sinLon.resize(n);
  for (size_t i = 0; i < n; ++i) {
    w.cosLat[i] = std::cos(lat[i]);
    w.sinLat[i] = std::sin(lat[i]);
    w.cosLon[i] = std::cos(lon[i]);
    w.sinLon[i] = std::sin(lon[i]);
  }
  return w;
}

namespace {
struct Loaded {
  bool tried = false;
  std::unique_ptr<WorldShapes> map;
};
Loaded& loaded() {
  static Loaded l;
  return l;
}
}  // namespace

const WorldShapes* WorldShapes::load() {
  Loaded& l = loaded();
  if (l.tried) return l.map.get();
  // Set before the attempt, so a failure counts as tried too and later calls return nullptr
  // without touching the file.
  l.tried = true;
  try {
    QFile f(kAsset);
    if (!f.open(QIODevice::ReadOnly)) throw WorldShapesError(QStringLiteral("world map: %1 cannot be read").arg(kAsset));
    l.map = std::make_unique<WorldShapes>(parse(f.readAll()));
  } catch (const std::exception& e) {
    wlog(QStringLiteral("globe: ") + QString::fromUtf8(e.what()));
  }
  return l.map.get();
}

const WorldShapes* WorldShapes::ready() { return loaded().map.get(); }

}  // namespace kestro
