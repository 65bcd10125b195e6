#include "widgets/globe.h"

#include <QHash>
#include <algorithm>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QRadialGradient>
#include <cmath>
#include <numbers>

#include "widgets/globe_lines.h"
#include "widgets/world_shapes.h"

namespace kestro::globe {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kDeg = kPi / 180.0;

// When `aim` is false, lat and lon are mere fillers: aimOf() rejects the row, while isoOf() still
// uses its number for the highlight.
struct Country {
  const char* cc;
  int iso;
  double lat, lon;
  bool aim;
};

// Where the globe turns (the aim table) and the ISO numeric codes it highlights.
constexpr Country kCountries[] = {
    {"IR", 364, 32.4, 53.7, true},   {"DE", 276, 51.0, 10.0, true},   {"NL", 528, 52.1, 5.3, true},
    {"FI", 246, 62.0, 26.0, true},   {"FR", 250, 46.0, 2.0, true},    {"GB", 826, 53.5, -2.0, true},
    {"US", 840, 39.0, -98.0, true},  {"TR", 792, 39.0, 35.0, true},   {"SE", 752, 60.5, 15.0, true},
    {"NO", 578, 61.0, 8.0, true},    {"DK", 208, 56.0, 10.0, true},   {"PL", 616, 52.0, 19.0, true},
    {"AT", 40, 47.5, 14.5, true},    {"CH", 756, 46.8, 8.2, true},    {"IT", 380, 42.8, 12.8, true},
    {"ES", 724, 40.0, -4.0, true},   {"PT", 620, 39.5, -8.0, true},   {"BE", 56, 50.6, 4.6, true},
    {"RO", 642, 45.9, 25.0, true},   {"BG", 100, 42.7, 25.5, true},   {"HU", 348, 47.0, 19.5, true},
    {"CZ", 203, 49.8, 15.5, true},   {"LV", 428, 57.0, 25.0, true},   {"LT", 440, 55.3, 24.0, true},
    {"EE", 233, 58.6, 25.0, true},   {"RU", 643, 56.0, 38.0, true},   {"UA", 804, 49.0, 31.0, true},
    {"AM", 51, 40.2, 45.0, true},    {"GE", 268, 42.3, 43.4, true},   {"AE", 784, 24.0, 54.0, true},
    {"QA", 634, 25.3, 51.2, true},   {"SA", 682, 24.0, 45.0, true},   {"IN", 356, 21.0, 78.0, true},
    {"SG", 702, 1.35, 103.8, true},  {"JP", 392, 36.0, 138.0, true},  {"KR", 410, 36.5, 127.8, true},
    {"HK", 344, 22.3, 114.2, true},  {"CA", 124, 56.0, -106.0, true}, {"AU", 36, -25.0, 134.0, true},
    {"KZ", 398, 48.0, 67.0, true},   {"AZ", 31, 40.3, 47.7, true},    {"LU", 442, 49.8, 6.1, true},
    {"IE", 372, 53.4, -8.0, true},   {"IS", 352, 65.0, -18.0, true},  {"MD", 498, 47.0, 28.5, true},
    {"RS", 688, 44.0, 21.0, true},   {"GR", 300, 39.0, 22.0, true},   {"CY", 196, 35.0, 33.0, true},
    {"BR", 76, -10.0, -55.0, true},  {"ZA", 710, -29.0, 24.0, true},  {"CN", 156, 35.0, 105.0, true},
    {"TW", 158, 23.7, 121.0, true},  {"MY", 458, 4.0, 102.0, true},   {"ID", 360, -2.0, 118.0, true},
    {"VN", 704, 16.0, 107.0, true},  {"TH", 764, 15.0, 101.0, true},  {"PK", 586, 30.0, 70.0, true},
    {"IQ", 368, 33.0, 44.0, true},   {"AF", 4, 34.0, 66.0, true},     {"EG", 818, 26.0, 30.0, true},
    {"MX", 484, 23.0, -102.0, true}, {"AR", 32, -34.0, -64.0, true},  {"OM", 512, 21.0, 57.0, true},
    {"KW", 414, 29.3, 47.6, true},   {"BH", 48, 26.0, 50.5, true},    {"AL", 8, 41.0, 20.0, true},
    {"SK", 703, 48.7, 19.7, true},   {"SI", 705, 46.1, 14.8, true},   {"HR", 191, 45.1, 15.2, true},
    {"BA", 70, 44.0, 17.8, true},    {"MK", 807, 41.6, 21.7, true},   {"BY", 112, 53.7, 28.0, true},
    {"CL", 152, -35.0, -71.0, true}, {"NZ", 554, -41.0, 174.0, true}, {"PH", 608, 12.0, 122.0, true},
    {"BD", 50, 24.0, 90.0, true},    {"NG", 566, 9.0, 8.0, true},     {"KE", 404, 0.0, 38.0, true},
    // Lit up, but the globe does not turn to them.
    {"IL", 376, 0, 0, false},        {"JO", 400, 0, 0, false},        {"LB", 422, 0, 0, false},
    {"SY", 760, 0, 0, false},        {"TM", 795, 0, 0, false},        {"UZ", 860, 0, 0, false},
    {"KG", 417, 0, 0, false},        {"TJ", 762, 0, 0, false},        {"MN", 496, 0, 0, false},
};

// The index is built on the first call and points into the constant table, so the pointers stay
// valid for the whole run. The match is case-sensitive, and an unknown code gives null.
const Country* find(const QString& cc) {
  static const QHash<QString, const Country*> byCode = [] {
    QHash<QString, const Country*> h;
    for (const Country& c : kCountries) h.insert(QLatin1String(c.cc), &c);
    return h;
  }();
  return byCode.value(cc, nullptr);
}

// Exponential approach that does not depend on the frame rate: two steps of dt/2 land where one of
// dt does. With rate 4 and dt 0.25 it covers 1 − e⁻¹, about 63% of the gap.
double ease(double level, double target, double rate, double dt) { return level + (target - level) * (1 - std::exp(-rate * dt)); }

QColor withAlpha(QRgb rgb, double opacity) {
  QColor c = QColor::fromRgba(rgb);
  c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
  return c;
}

// Mixes the colour channels only; the result is opaque whatever alpha a and b had, so callers set
// the alpha afterwards.
QColor blend(QRgb a, QRgb b, double t) {
  const QColor x = QColor::fromRgba(a), y = QColor::fromRgba(b);
  return QColor::fromRgbF(float(x.redF() + (y.redF() - x.redF()) * t), float(x.greenF() + (y.greenF() - x.greenF()) * t),
                          float(x.blueF() + (y.blueF() - x.blueF()) * t));
}

// Three box passes in each direction come close to a Gaussian. Only `area` is blurred: it holds
// everything that is not transparent, and all the blur can reach.
void boxBlur(QImage& img, int radius, const QRect& area) {
  const int w = img.width(), h = img.height();
  auto* bits = reinterpret_cast<QRgb*>(img.bits());
  const qsizetype stride = img.bytesPerLine() / qsizetype(sizeof(QRgb));
  std::vector<QRgb> line(size_t(std::max(w, h)));
  // One pass along lines of `len` pixels, of which [lo, hi] are blurred (the rest are clear);
  // a pixel averages its neighbours within the line, clear ones included.
  auto pass = [&](int len, int lo, int hi, int first, int last, auto at) {
    for (int i = first; i <= last; ++i) {
      for (int k = lo; k <= hi; ++k) line[size_t(k)] = *at(i, k);
      for (int k = lo; k <= hi; ++k) {
        int a = 0, r = 0, g = 0, b = 0, n = 0;
        for (int d = -radius; d <= radius; ++d) {
          const int j = k + d;
          if (j < 0 || j >= len) continue;
          ++n;
          if (j < lo || j > hi) continue;
          const QRgb px = line[size_t(j)];
          a += qAlpha(px), r += qRed(px), g += qGreen(px), b += qBlue(px);
        }
        *at(i, k) = qRgba(r / n, g / n, b / n, a / n);
      }
    }
  };
  for (int round = 0; round < 3; ++round) {
    pass(w, area.left(), area.right(), area.top(), area.bottom(), [&](int row, int k) { return bits + row * stride + k; });
    pass(h, area.top(), area.bottom(), area.left(), area.right(), [&](int col, int k) { return bits + k * stride + col; });
  }
}

}  // namespace

std::optional<Aim> aimOf(const QString& cc) {
  const Country* c = find(cc);
  if (!c || !c->aim) return std::nullopt;
  return Aim{c->lat, c->lon};
}

// An unknown code gives 0, which paint() takes as no country to highlight.
int isoOf(const QString& cc) {
  const Country* c = find(cc);
  return c ? c->iso : 0;
}

// The radius grows by 12% with the level: at size 200 it goes from 84 to about 94, still inside
// the half size of 100.
View::View(double size, double tilt, double spin, double level)
    : cx(size / 2), cy(size / 2), r(0.42 * size * (1 + 0.12 * level)),
      sinTilt(std::sin(tilt)), cosTilt(std::cos(tilt)), sinSpin(std::sin(spin)), cosSpin(std::cos(spin)) {}

// Orthographic projection centred on latitude `tilt` and longitude `spin`. It takes sines and
// cosines so that stored points need no trigonometry per frame. The sign of v, the cosine of the
// angle from the view's centre, tells front from back; a point exactly on the horizon counts as
// back.
Projected View::project(double cosLat, double sinLat, double cosLon, double sinLon) const {
  const double k = cosLon * cosSpin + sinLon * sinSpin;         // cos(λ − λ0)
  const double sinDiff = sinLon * cosSpin - cosLon * sinSpin;   // sin(λ − λ0)
  const double v = sinTilt * sinLat + cosTilt * cosLat * k;
  return {cx + r * cosLat * sinDiff, cy - r * (cosTilt * sinLat - sinTilt * cosLat * k), v > 0};
}

Projected View::projectDegrees(double lat, double lon) const {
  return project(std::cos(lat * kDeg), std::sin(lat * kDeg), std::cos(lon * kDeg), std::sin(lon * kDeg));
}

void Frame::setInputs(bool isConnected, bool isConnecting, const QString& cc) {
  connected = isConnected;
  connecting = isConnecting;
  // The code is kept in every state, unlike the aim, so a country still passed in after a
  // disconnect stays lit while the level fades.
  isoCode = isoOf(cc);
  aim = (isConnected || isConnecting) ? aimOf(cc) : std::nullopt;
}

// Aiming 28° below the country puts it above the middle of the disc: latitude 51 gives a tilt of
// 23°, and the country sits sin 28°, about 0.47 of the radius, above the centre. Far latitudes are
// clamped, so −41 gives −35° and not −69°.
double Frame::targetTilt(const Aim& a) { return std::clamp(a.lat - 28.0, -35.0, 40.0) * kDeg; }

// Goes the fraction f of the shorter way round. From 350° to 10° the difference of −340° becomes
// +20°, so f = 1 ends at 370°. The result is not wrapped, which does not matter to the sines and
// cosines taken from it.
double Frame::turn(double spin, double lonDegrees, double f) {
  double diff = std::fmod(lonDegrees * kDeg - spin, kTwoPi);
  if (diff < 0) diff += kTwoPi;
  if (diff > kPi) diff -= kTwoPi;
  return spin + diff * f;
}

void Frame::tick(double dt) {
  if (!aim) {
    spin = std::fmod(spin + 0.07 * dt, kTwoPi);
    if (spin < 0) spin += kTwoPi;  // after an aim west of the origin
    tilt = ease(tilt, kRestTilt, 1.5, dt);
  } else {
    // Spin and tilt share this fraction, so both close their gaps at the same pace.
    const double f = 1 - std::exp(-3.2 * dt);
    spin = turn(spin, aim->lon, f);
    tilt += (targetTilt(*aim) - tilt) * f;
  }
  level = ease(level, connected ? 1 : 0, 4, dt);
  pulse = std::fmod(pulse + dt / 1.3, 1.0);
  // Zero means no ripple. A positive value runs up to 1 and falls back to zero, so a ripple has to
  // be started with a value above zero.
  if (ripple > 0) {
    ripple += dt / 0.75;
    if (ripple >= 1) ripple = 0;
  }
}

// The idle spin does not count as busy, but an aim does even after the globe has reached it. The
// level needs the 0.01 tolerance because easing only approaches its target.
bool Frame::busy() const {
  return aim || connecting || ripple > 0 || std::abs(level - (connected ? 1 : 0)) > 0.01;
}

bool Frame::atRest() const {
  if (!aim || connecting || !connected || ripple > 0) return false;
  constexpr double kStill = 1e-4;  // radians: 0.01 px at the rim of a 250 px globe
  return std::abs(level - 1) < 1e-3 && std::abs(turn(spin, aim->lon, 1) - spin) < kStill &&
         std::abs(targetTilt(*aim) - tilt) < kStill;
}

// Jumps to where tick() would end up. Without an aim the spin has no end point and stays as it is.
void Frame::settle() {
  if (aim) {
    spin = turn(spin, aim->lon, 1);
    tilt = targetTilt(*aim);
  } else {
    tilt = kRestTilt;
  }
  level = connected ? 1 : 0;
  ripple = 0;
}

Painter::Painter() {
  auto add = [&](double lat, double lon) {
    _graticule.cosLat.push_back(float(std::cos(lat * kDeg)));
    _graticule.sinLat.push_back(float(std::sin(lat * kDeg)));
    _graticule.cosLon.push_back(float(std::cos(lon * kDeg)));
    _graticule.sinLon.push_back(float(std::sin(lon * kDeg)));
  };
  // Meridians stop at 170 because 180 would repeat −180, giving 36 lines of 33 points. The
  // parallels below do run to 180, so they meet their own start without addLine() closing them: 13
  // lines of 73 points.
  for (int lon = -180; lon <= 170; lon += 10) {
    _graticule.start.push_back(int(_graticule.cosLat.size()));
    for (int lat = -80; lat <= 80; lat += 5) add(lat, lon);
    _graticule.length.push_back(int(_graticule.cosLat.size()) - _graticule.start.back());
  }
  for (int lat = -60; lat <= 60; lat += 10) {
    _graticule.start.push_back(int(_graticule.cosLat.size()));
    for (int lon = -180; lon <= 180; lon += 5) add(lat, lon);
    _graticule.length.push_back(int(_graticule.cosLat.size()) - _graticule.start.back());
  }
}

// A line goes to the front or the back point by point, without clipping: a point starts a
// sub-path of its side when it begins the line or changes side. A ring returns to its first point.
void Painter::project(const View& v, const float* cl, const float* sl, const float* co, const float* so, int n, bool close,
                      std::vector<Seen>& into) {
  const int total = close && n > 0 ? n + 1 : n;
  for (int j = 0; j < total; ++j) {
    const int i = j < n ? j : 0;
    const Projected q = v.project(cl[i], sl[i], co[i], so[i]);
    into.push_back({float(q.x), float(q.y), q.front, j == 0 || q.front != _prevFront});
    _prevFront = q.front;
  }
  _projected += total;
}

// One side's path as QPainterPath would hold it: a polyline from each point that starts a
// sub-path to the next such point.
void Painter::stroke(LineCanvas& canvas, const std::vector<Seen>& points, bool front, std::vector<float>& run) {
  run.clear();
  for (const Seen& s : points) {
    if (s.front != front) continue;
    if (s.starts) {
      canvas.polyline(run.data(), int(run.size() / 2));
      run.clear();
    }
    run.push_back(s.x);
    run.push_back(s.y);
  }
  canvas.polyline(run.data(), int(run.size() / 2));
}

// Only the front points of the country: each ring's first one starts a sub-path, the rest
// extend it, and a ring with any front point is closed.
void Painter::highlight(const View& v, const WorldShapes& map, const QList<int>& rings) {
  _lit.clear();
  for (int ring : rings) {
    const int s = map.ringStart[size_t(ring)], n = map.ringLength[size_t(ring)];
    bool any = false;
    for (int i = s; i < s + n; ++i) {
      const Projected q = v.project(map.cosLat[size_t(i)], map.sinLat[size_t(i)], map.cosLon[size_t(i)], map.sinLon[size_t(i)]);
      // Skipped points leave a straight chord between their front neighbours, so a country cut by
      // the horizon is still one filled shape.
      if (!q.front) continue;
      if (!any)
        _lit.moveTo(q.x, q.y);
      else
        _lit.lineTo(q.x, q.y);
      any = true;
    }
    if (any) _lit.closeSubpath();
  }
}

// The highlight's glow: the path filled small, blurred and drawn back at full size, which is
// far cheaper than a blur of sigma 7 at full size.
void Painter::paintGlow(QPainter& p, const QColor& c, double opacity, double size) {
  constexpr double kScale = 0.25;
  constexpr int kRadius = 1;
  const int side = int(std::ceil(size * kScale)) + 1;
  // The country small, with room for what the blur spreads and a clear pixel beyond.
  const QRect area = QRectF(_lit.boundingRect().topLeft() * kScale, _lit.boundingRect().bottomRight() * kScale)
                         .toAlignedRect()
                         .adjusted(-3 * kRadius - 2, -3 * kRadius - 2, 3 * kRadius + 2, 3 * kRadius + 2) &
                     QRect(0, 0, side, side);
  if (area.isEmpty()) return;
  QImage small(side, side, QImage::Format_ARGB32_Premultiplied);
  small.fill(Qt::transparent);
  {
    QPainter sp(&small);
    sp.setRenderHint(QPainter::Antialiasing);
    sp.scale(kScale, kScale);
    sp.fillPath(_lit, c);
  }
  boxBlur(small, kRadius, area);
  p.save();
  p.setOpacity(p.opacity() * std::clamp(opacity, 0.0, 1.0));
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(QPointF(area.topLeft()) / kScale, QSizeF(area.size()) / kScale), small, area);
  p.restore();
}

// The halo and the disc.
void Painter::paintBase(const Frame& f, bool dark, double size, double scale) {
  const BaseKey key{f.level, size, scale, dark};
  if (key == _baseKey && _base.size() == _layer.size()) return;
  _baseKey = key;
  _base = QImage(_layer.size(), QImage::Format_ARGB32_Premultiplied);
  _base.setDevicePixelRatio(scale);
  _base.fill(Qt::transparent);
  QPainter p(&_base);
  p.setRenderHint(QPainter::Antialiasing);
  const View v(size, f.tilt, f.spin, f.level);
  const QPointF centre(v.cx, v.cy);
  const QColor c = blend(kGold, kGreen, f.level);
  QRadialGradient halo(centre, size / 2);
  QColor inner = c;
  inner.setAlphaF(float(0.1 + 0.1 * f.level));
  QColor outer = c;
  outer.setAlphaF(0);
  halo.setColorAt(0.6, inner);
  halo.setColorAt(1.0, outer);
  p.setPen(Qt::NoPen);
  p.setBrush(halo);
  p.drawEllipse(centre, size / 2, size / 2);
  p.setBrush(withAlpha(kGold, dark ? 0.05 : 0.07));
  p.drawEllipse(centre, v.r, v.r);
}

void Painter::paint(QPainter& p, const Frame& f, const WorldShapes* map, bool dark, double size) {
  const View v(size, f.tilt, f.spin, f.level);
  const QPointF centre(v.cx, v.cy);
  const QColor c = blend(kGold, kGreen, f.level);
  const QRgb line = lineColour(dark);
  _projected = 0;

  // The frame in device pixels: the painter's own scale (a high-density screen's).
  const double scale = std::max(1.0, std::abs(p.deviceTransform().m11()));
  const int side = int(std::ceil(size * scale));
  if (_layer.width() != side || _layer.height() != side || _layer.devicePixelRatio() != scale) {
    _layer = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
    _layer.setDevicePixelRatio(scale);
  }
  paintBase(f, dark, size, scale);
  std::copy_n(_base.constBits(), _base.sizeInBytes(), _layer.bits());
  LineCanvas canvas(_layer, scale);

  // Graticule.
  _gratSeen.clear();
  for (size_t k = 0; k < _graticule.start.size(); ++k) {
    const size_t s = size_t(_graticule.start[k]);
    project(v, &_graticule.cosLat[s], &_graticule.sinLat[s], &_graticule.cosLon[s], &_graticule.sinLon[s],
            _graticule.length[k], false, _gratSeen);
  }
  canvas.setPen(kGold, 0.06, 0.6);
  stroke(canvas, _gratSeen, false, _run);
  canvas.setPen(kGold, 0.16, 0.7);
  stroke(canvas, _gratSeen, true, _run);

  // Land: the back, the highlighted country, then the front on top.
  if (map) {
    _landSeen.clear();
    for (int ring = 0; ring < map->rings(); ++ring) {
      const size_t s = size_t(map->ringStart[size_t(ring)]);
      project(v, map->cosLat.data() + s, map->sinLat.data() + s, map->cosLon.data() + s, map->sinLon.data() + s,
              map->ringLength[size_t(ring)], true, _landSeen);
    }
    canvas.setPen(line, 0.1, 0.6);
    stroke(canvas, _landSeen, false, _run);
    const auto lit = map->ringsById.constFind(f.isoCode);
    if (f.isoCode != 0 && lit != map->ringsById.cend() && (f.connecting || f.level > 0.02)) {
      highlight(v, *map, *lit);
      QRgb colour;
      double glow, fill;
      if (f.level > 0.5) {
        colour = kGreen, glow = 0.55, fill = 0.85 * f.level;
      } else {
        const double s = std::sin(2 * kPi * f.pulse) * 0.5 + 0.5;
        colour = kAmber, glow = 0.35 * s, fill = 0.35 + 0.45 * s;
      }
      if (!_lit.isEmpty()) {
        QPainter lp(&_layer);
        lp.setRenderHint(QPainter::Antialiasing);
        paintGlow(lp, QColor::fromRgba(colour), glow, size);
        lp.fillPath(_lit, withAlpha(colour, fill));
      }
    }
    canvas.setPen(line, 0.75, 0.9);
    stroke(canvas, _landSeen, true, _run);
  }

  // Rim.
  QColor rim = blend(line, kGreen, 0.7 * f.level);
  rim.setAlphaF(0.5f);
  canvas.setPen(rim.rgba(), 1.0, 1.2);
  canvas.circle(v.cx, v.cy, v.r);

  // Ripple.
  if (f.ripple > 0 && f.ripple < 1) {
    QPainter rp(&_layer);
    rp.setRenderHint(QPainter::Antialiasing);
    const double t = 1 - (1 - f.ripple) * (1 - f.ripple);  // ease-out
    QColor ring = c;
    ring.setAlphaF(float(0.8 * (1 - t)));
    rp.setPen(QPen(ring, 2.6 * (1 - t) + 0.4));
    rp.drawEllipse(centre, v.r * (0.45 + 0.6 * t), v.r * (0.45 + 0.6 * t));
  }

  p.drawImage(QPointF(0, 0), _layer);
}

}  // namespace kestro::globe
