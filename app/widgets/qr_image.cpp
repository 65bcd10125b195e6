/*
 * Paints a text's module grid into a new square image, one filled square per dark module.
 */
#include "widgets/qr_image.h"

#include <QPainter>

#include "qr.h"

namespace kestro::qr {

QImage image(const QString& text, int scale) {
  const std::vector<std::vector<bool>> grid = modules(text);
  if (grid.empty()) return QImage();
  constexpr int kQuiet = 4;
  const int n = int(grid.size());
  // 21 modules at scale 6 give (21 + 8) × 6 = 174 pixels.
  const int side = (n + 2 * kQuiet) * scale;
  QImage out(side, side, QImage::Format_RGB32);
  out.fill(Qt::white);
  QPainter p(&out);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (grid[size_t(y)][size_t(x)]) p.fillRect((x + kQuiet) * scale, (y + kQuiet) * scale, scale, scale, Qt::black);
  return out;
}

}  // namespace kestro::qr
