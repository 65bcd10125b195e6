#pragma once
// The world map the globe draws: country outlines parsed once per process into flat arrays with
// the sines and cosines of every point precomputed, so a frame needs only multiplications.
//
// File format (little-endian, no header besides the count, no padding, no trailer):
//   u16 S, then S shapes: u16 country id (ISO 3166-1 numeric), u16 R, then R rings:
//   u16 N, then N points of (i16 longitude, i16 latitude) in hundredths of a degree.
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <cstdint>
#include <vector>

#include "kit/errors.h"

namespace kestro {

// A map file that is truncated, has bytes after its last shape, or a point off the globe.
class WorldShapesError : public KestroError {
 public:
  using KestroError::KestroError;
};

class WorldShapes {
 public:
  // Where the map ships: the app's resources.
  static const QString kAsset;

  std::vector<float> cosLat, sinLat, cosLon, sinLon;
  std::vector<int32_t> ringStart, ringLength;
  // Country id → its rings, in file order.
  QHash<int, QList<int>> ringsById;

  int points() const { return int(cosLat.size()); }
  int rings() const { return int(ringStart.size()); }

  // Throws WorldShapesError, naming the offset where the file stops making sense.
  static WorldShapes parse(QByteArrayView bytes);

  // The process map: read from the asset on the first call. A file that fails to parse is
  // logged once and never retried; the globe is then drawn without land (nullptr).
  static const WorldShapes* load();
  // The map when load() has succeeded, else nullptr.
  static const WorldShapes* ready();
};

}  // namespace kestro
