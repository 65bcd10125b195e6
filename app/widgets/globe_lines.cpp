#include "widgets/globe_lines.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace kestro::globe {

namespace {

// Each channel of a premultiplied pixel times a/255, rounded.
inline quint32 times(quint32 px, quint32 a) {
  quint32 rb = (px & 0x00FF00FFu) * a;
  rb = ((rb + ((rb >> 8) & 0x00FF00FFu) + 0x00800080u) >> 8) & 0x00FF00FFu;
  quint32 ag = ((px >> 8) & 0x00FF00FFu) * a;
  ag = (ag + ((ag >> 8) & 0x00FF00FFu) + 0x00800080u) & 0xFF00FF00u;
  return ag | rb;
}

struct Target {
  uchar* bits;
  qsizetype stride;
  int w, h;
  quint32 colour;

  // Blends the colour at `coverage` (0…255) over one pixel; `checked`: only if it is on the canvas.
  template <bool checked>
  void plot(int x, int y, int coverage) const {
    if (checked && (unsigned(x) >= unsigned(w) || unsigned(y) >= unsigned(h))) return;
    if (coverage <= 0) return;
    auto* px = reinterpret_cast<quint32*>(bits + y * stride) + x;
    const quint32 s = times(colour, quint32(coverage));
    *px = s + times(*px, 255 - qAlpha(s));
  }
};

// One column (row when !alongX) of a line, `cover` of it in 1/64: split between the two pixels
// nearest the line, `across` the line's minor coordinate less half a pixel, in 1/65536.
template <bool alongX, bool checked>
Q_ALWAYS_INLINE void pair(const Target& t, int i, qint64 across, int cover) {
  const int near = int(across >> 16), far = int((across >> 8) & 0xFF);
  if constexpr (alongX) {
    t.plot<checked>(i, near, (255 - far) * cover >> 6);
    t.plot<checked>(i, near + 1, far * cover >> 6);
  } else {
    t.plot<checked>(near, i, (255 - far) * cover >> 6);
    t.plot<checked>(near + 1, i, far * cover >> 6);
  }
}

// The columns from a0 to a1 (a0 ≤ a1, in 1/64 pixel), each covered as far as the segment runs
// through it; `across` is at the first column's centre, `step` its change per column.
template <bool alongX, bool checked>
void columns(const Target& t, int a0, int a1, qint64 across, qint64 step) {
  int i = a0 >> 6;
  const int last = a1 >> 6;
  if (i == last) {
    pair<alongX, checked>(t, i, across, a1 - a0);
    return;
  }
  pair<alongX, checked>(t, i, across, 64 - (a0 & 63));
  for (++i, across += step; i < last; ++i, across += step) pair<alongX, checked>(t, i, across, 64);
  pair<alongX, checked>(t, i, across, a1 & 63);
}

// Rounded to the nearest whole number, for the canvas's small values (no library call).
inline qint64 rounded(double v) { return qint64(v + (v >= 0 ? 0.5 : -0.5)); }

}  // namespace

LineCanvas::LineCanvas(QImage& image, double scale)
    : _bits(image.bits()), _stride(image.bytesPerLine()), _w(image.width()), _h(image.height()), _scale(scale) {}

void LineCanvas::setPen(QRgb colour, double opacity, double width) {
  // A pen narrower than a pixel draws fainter, in 256 steps as QPainter's.
  const double faint = std::clamp(int(256 * width), 0, 256) / 256.0;
  const double a = qAlpha(colour) * std::clamp(opacity, 0.0, 1.0) * faint;
  _colour = qPremultiply(qRgba(qRed(colour), qGreen(colour), qBlue(colour), int(std::lround(a))));
}

namespace {

// One segment in pixels; the caps reach half a pixel past its ends.
void segment(const Target& t, double x0, double y0, double x1, double y1, bool capStart, bool capEnd) {
  const bool alongX = std::abs(x1 - x0) >= std::abs(y1 - y0);
  double a0 = alongX ? x0 : y0, a1 = alongX ? x1 : y1, b0 = alongX ? y0 : x0, b1 = alongX ? y1 : x1;
  if (a0 == a1) return;
  if (a1 < a0) {
    std::swap(a0, a1);
    std::swap(b0, b1);
    std::swap(capStart, capEnd);
  }
  // Far off the canvas (a stray point): nothing of it would show.
  constexpr double kFar = 1 << 20;
  if (std::abs(a0) > kFar || std::abs(a1) > kFar || std::abs(b0) > kFar || std::abs(b1) > kFar) return;
  const double slope = (b1 - b0) / (a1 - a0);
  // In 1/64 pixel, cut towards zero as QPainter cuts them.
  int fa0 = int(a0 * 64), fa1 = int(a1 * 64);
  // The line at the first column's centre, less half a pixel. A cap starts the line half a
  // pixel earlier and the line's position half a step back, as QPainter has it.
  double across = b0 + ((fa0 >> 6) + 0.5 - fa0 / 64.0) * slope - 0.5;
  if (capStart) fa0 -= 32, across -= 0.5 * slope;
  if (capEnd) fa1 += 32;
  const qint64 start = rounded(across * 65536);
  const qint64 step = rounded(slope * 65536);
  // Pixels are checked against the canvas only when the segment comes near its edge.
  const int lo = int(std::min(b0, b1)) - 2, hi = int(std::max(b0, b1)) + 2;
  const int extent = alongX ? t.w : t.h, acrossExtent = alongX ? t.h : t.w;
  const bool inside = (fa0 >> 6) >= 0 && (fa1 >> 6) < extent && lo >= 0 && hi < acrossExtent;
  if (alongX)
    inside ? columns<true, false>(t, fa0, fa1, start, step) : columns<true, true>(t, fa0, fa1, start, step);
  else
    inside ? columns<false, false>(t, fa0, fa1, start, step) : columns<false, true>(t, fa0, fa1, start, step);
}

}  // namespace

void LineCanvas::polyline(const float* xy, int n) {
  if (n < 2) return;
  const Target t{_bits, _stride, _w, _h, _colour};
  const bool closed = xy[0] == xy[2 * (n - 1)] && xy[1] == xy[2 * (n - 1) + 1];
  for (int k = 1; k < n; ++k)
    segment(t, xy[2 * (k - 1)] * _scale, xy[2 * (k - 1) + 1] * _scale, xy[2 * k] * _scale, xy[2 * k + 1] * _scale,
            !closed && k == 1, !closed && k == n - 1);
}

void LineCanvas::circle(double cx, double cy, double r) {
  const int n = std::max(16, int(std::ceil(std::numbers::pi * r * _scale)));
  std::vector<float> xy;
  xy.reserve(size_t(2 * (n + 1)));
  for (int k = 0; k <= n; ++k) {
    const double a = 2 * std::numbers::pi * (k % n) / n;
    xy.push_back(float(cx + r * std::cos(a)));
    xy.push_back(float(cy + r * std::sin(a)));
  }
  polyline(xy.data(), n + 1);
}

}  // namespace kestro::globe
