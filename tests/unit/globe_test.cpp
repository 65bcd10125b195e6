// The world map reader, the globe's tables, its projection and its motion.
#include <QFile>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

#include "widgets/globe.h"
#include "widgets/globe_lines.h"
#include "widgets/world_shapes.h"

using namespace kestro;
using namespace kestro::globe;

namespace {

// Radians per degree. The map files, the aim table and `projectDegrees` work in degrees, while
// tilt, spin and the stored sines and cosines work in radians.
constexpr double kDeg = std::numbers::pi / 180;

// A map file written by hand: shapes of (id, rings of (lon, lat) in hundredths of a degree).
struct Ring : std::vector<std::pair<int, int>> {
  using vector::vector;
};
struct Shape {
  int id;
  std::vector<Ring> rings;
};
// The layout is all 16-bit words: the shape count, then for each shape its id and ring count, then
// for each ring its point count and points. `countOverride` changes only the leading count, so a
// file can claim more or fewer shapes than it holds; a negative value writes the true count.
QByteArray mapFile(const std::vector<Shape>& shapes, int countOverride = -1) {
  QByteArray b;
  // Low byte first. A negative value keeps its two's complement bits: -18000 becomes 47536
  // (0xB9B0) and is written as B0 B9.
  auto u16 = [&](int v) {
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
  };
  u16(countOverride >= 0 ? countOverride : int(shapes.size()));
  for (const Shape& s : shapes) {
    u16(s.id);
    u16(int(s.rings.size()));
    for (const Ring& r : s.rings) {
      u16(int(r.size()));
      // Longitude goes before latitude here, the reverse of `Aim` and `projectDegrees`, which take
      // latitude first.
      for (auto [lon, lat] : r) u16(lon & 0xFFFF), u16(lat & 0xFFFF);
    }
  }
  return b;
}

// 10° to 12° east, 50° to 52° north. The first point is not repeated at the end, so the ring is
// four points or 16 bytes, which the byte offsets in the damaged-file cases count on.
const Ring kSquare{{1000, 5000}, {1200, 5000}, {1200, 5200}, {1000, 5200}};

}  // namespace

TEST(WorldShapes, ParsesShapesRingsAndSharedIds) {
  const WorldShapes w = WorldShapes::parse(
      mapFile({{276, {kSquare}}, {250, {kSquare, Ring{{-18000, -9000}, {18000, 9000}, {0, 0}}}}, {276, {kSquare}}}));
  EXPECT_EQ(w.points(), 15);
  // Rings are numbered in file order across all shapes, and each start is the sum of the lengths
  // before it: 0, 4, 4 + 4 = 8, 8 + 3 = 11.
  EXPECT_EQ(w.ringStart, (std::vector<int32_t>{0, 4, 8, 11}));
  EXPECT_EQ(w.ringLength, (std::vector<int32_t>{4, 4, 3, 4}));
  // Two records with the same id are one country.
  EXPECT_EQ(w.ringsById.value(276), (QList<int>{0, 3}));
  EXPECT_EQ(w.ringsById.value(250), (QList<int>{1, 2}));
  // Hundredths of a degree, as sines and cosines of radians; the extremes are accepted.
  EXPECT_NEAR(w.sinLat[0], std::sin(50 * kDeg), 1e-6);
  EXPECT_NEAR(w.cosLon[1], std::cos(12 * kDeg), 1e-6);
  // Point 8 opens the three-point ring at (-180°, -90°) and point 9 is (180°, 90°), so both limits
  // of the range are read back.
  EXPECT_NEAR(w.sinLat[8], -1.0, 1e-6);
  EXPECT_NEAR(w.cosLon[9], -1.0, 1e-6);
}

TEST(WorldShapes, AnEmptyMapHasNoRings) {
  // The file is two zero bytes, a valid count of no shapes. A file of no bytes at all is refused
  // in the next test.
  const WorldShapes w = WorldShapes::parse(mapFile({}));
  EXPECT_EQ(w.points(), 0);
  EXPECT_EQ(w.rings(), 0);
}

TEST(WorldShapes, RefusesDamagedFiles) {
  // 46 bytes: the 2-byte count, then 22 for each shape (id, ring count, point count and 16 bytes
  // of points). The cuts below are measured from this.
  const QByteArray good = mapFile({{276, {kSquare}}, {250, {kSquare}}});
  struct Case {
    const char* what;
    QByteArray bytes;
    const char* says;
  } cases[] = {
      {"empty", QByteArray(), "ends at byte 0"},
      {"one byte", QByteArray(1, '\x01'), "ends at byte 0"},
      {"cut inside a point", good.left(good.size() - 3), "inside a ring's points"},
      {"cut after a ring count", good.left(2 + 4), "inside a ring's point count"},
      {"count says more shapes", mapFile({{276, {kSquare}}}, 2), "inside a shape's country id"},
      {"count says fewer shapes", mapFile({{276, {kSquare}}, {250, {kSquare}}}, 1), "bytes after the last of its 1 shapes"},
      {"point count too large", [&] {
         QByteArray b = good;
         b[6] = 5;  // the first ring claims 5 points; the 5th is the next shape's header
         // Ends the file right after the four real points. Uncut, the next shape's id 250 and ring
         // count 1 would read as a fifth point at 2.50°, 0.01°, which is within range, and the
         // damage would surface only further on.
         return b.left(2 + 4 + 2 + 16);
       }(), "inside a ring's points"},
      {"longitude off the globe", mapFile({{276, {Ring{{18001, 0}}}}}), "off the globe (18001, 0)"},
      {"latitude off the globe", mapFile({{276, {Ring{{0, -9001}}}}}), "off the globe (0, -9001)"},
  };
  for (const Case& c : cases) {
    try {
      WorldShapes::parse(c.bytes);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const WorldShapesError& e) {
      // Matching a part of the message makes sure each file is refused for its own damage and not
      // for some earlier check.
      EXPECT_TRUE(e.message().contains(QLatin1String(c.says))) << c.what << ": " << e.what();
    }
  }
}

TEST(WorldShapes, TheShippedMapParsesWithTheAimedCountries) {
  QFile f(WorldShapes::kAsset);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const WorldShapes w = WorldShapes::parse(f.readAll());
  EXPECT_GT(w.points(), 5000);
  // The countries the aim table turns to and that the map is fine enough to hold.
  for (const char* cc : {"IR", "DE", "NL", "FR", "GB", "US", "TR", "NO", "NZ", "IL", "MN"})
    EXPECT_TRUE(w.ringsById.contains(isoOf(QLatin1String(cc)))) << cc;
  // `load()` has to run before the comparison below, because the arguments there are evaluated in
  // no fixed order. Stopping on null also keeps two null pointers from passing as equal.
  ASSERT_NE(WorldShapes::load(), nullptr);
  EXPECT_EQ(WorldShapes::ready(), WorldShapes::load());
}

TEST(GlobeTables, AimAndIsoCodes) {
  struct Case {
    const char* cc;
    // Written without leading zeros, since 040 would be octal 32 in C++. 0 means the code was not
    // found; the lookup is case-sensitive, so "de" gives 0 too.
    int iso;
    std::optional<Aim> aim;
  } cases[] = {
      {"IR", 364, Aim{32.4, 53.7}}, {"DE", 276, Aim{51.0, 10.0}},  {"US", 840, Aim{39.0, -98.0}},
      {"AT", 40, Aim{47.5, 14.5}},  {"AF", 4, Aim{34.0, 66.0}},    {"NZ", 554, Aim{-41.0, 174.0}},
      {"SG", 702, Aim{1.35, 103.8}}, {"KE", 404, Aim{0.0, 38.0}},  {"GB", 826, Aim{53.5, -2.0}},
      // Lit up without turning.
      {"IL", 376, std::nullopt},    {"MN", 496, std::nullopt},     {"UZ", 860, std::nullopt},
      // Unknown, or not a code at all.
      {"ZZ", 0, std::nullopt},      {"", 0, std::nullopt},         {"de", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isoOf(QLatin1String(c.cc)), c.iso) << c.cc;
    EXPECT_EQ(aimOf(QLatin1String(c.cc)), c.aim) << c.cc;
  }
}

TEST(GlobeProjection, PointsSeenFromTheViewCentre) {
  struct Case {
    const char* what;
    // Tilt and spin are in radians, latitude and longitude in degrees.
    double tilt, spin, level, lat, lon;
    double x, y;
    // Needed beside x and y because the projection is flat: sin 89° equals sin 91°, so both rim
    // cases land on the same pixel and only this tells them apart.
    bool front;
  } cases[] = {
      // Radius 0.42 × 250 = 105 around (125, 125).
      {"the view centre", 0, 0, 0, 0, 0, 125, 125, true},
      {"just behind the east rim", 0, 0, 0, 0, 91, 125 + 105 * std::sin(91 * kDeg), 125, false},
      {"just inside the east rim", 0, 0, 0, 0, 89, 125 + 105 * std::sin(89 * kDeg), 125, true},
      {"north pole at the top, tipped towards us", 0.1, 0, 0, 90, 0, 125, 125 - 105 * std::cos(0.1), true},
      {"the far side", 0, 0, 0, 0, 180, 125, 125, false},
      {"connected grows the radius by 12 %", 0, 0, 1, 0, 89, 125 + 117.6 * std::sin(89 * kDeg), 125, true},
      {"spun to 10° east", 0, 10 * kDeg, 0, 0, 10, 125, 125, true},
      {"tilted: the centre latitude", 0.33, 0, 0, 0.33 / kDeg, 0, 125, 125, true},
      {"tilted: the equator below the centre", 0.33, 0, 0, 0, 0, 125, 125 + 105 * std::sin(0.33), true},
      {"tilted: the south pole hidden", 0.33, 0, 0, -90, 0, 125, 125 + 105 * std::cos(0.33), false},
      {"west of the centre is on the left", 0, 0, 0, 0, -30, 125 - 105 * 0.5, 125, true},
  };
  for (const Case& c : cases) {
    const View v(250, c.tilt, c.spin, c.level);
    const Projected p = v.projectDegrees(c.lat, c.lon);
    EXPECT_NEAR(p.x, c.x, 1e-6) << c.what;
    EXPECT_NEAR(p.y, c.y, 1e-6) << c.what;
    EXPECT_EQ(p.front, c.front) << c.what;
  }
}

// The country's number is set whatever the connection state, but an aim needs both a connection,
// made or under way, and an entry in the aim table. IL has a number and no aim.
TEST(GlobeFrame, AimsOnlyWhileConnectedOrConnecting) {
  struct Case {
    bool connected, connecting;
    const char* cc;
    int iso;
    bool aims;
  } cases[] = {
      {true, false, "DE", 276, true},  {false, true, "DE", 276, true},  {false, false, "DE", 276, false},
      {true, false, "IL", 376, false}, {true, false, "ZZ", 0, false},   {false, true, "", 0, false},
  };
  for (const Case& c : cases) {
    Frame f;
    f.setInputs(c.connected, c.connecting, QLatin1String(c.cc));
    EXPECT_EQ(f.isoCode, c.iso) << c.cc;
    EXPECT_EQ(f.aim.has_value(), c.aims) << c.cc << c.connected << c.connecting;
  }
}

TEST(GlobeFrame, TurnsToTheCountryAndTiltsBelowIt) {
  struct Case {
    const char* cc;
    // The aim's latitude less 28°, so the country rests above the centre of the disc. NZ shows the
    // lower limit of -35°.
    double tiltDegrees;
  } cases[] = {
      {"DE", 23.0},   // 51° − 28°
      {"NZ", -35.0},  // −41° − 28° = −69°, clamped
      {"IS", 37.0},   // 65° − 28°
      {"FI", 34.0},
  };
  for (const Case& c : cases) {
    Frame f;
    f.setInputs(true, false, QLatin1String(c.cc));
    for (int i = 0; i < 300; ++i) f.tick(1.0 / 30);
    EXPECT_NEAR(f.tilt, c.tiltDegrees * kDeg, 1e-4) << c.cc;
    const double lon = aimOf(QLatin1String(c.cc))->lon * kDeg;
    // The spin may reach the longitude a full turn away, so the difference is taken modulo 2π.
    // `remainder` gives the value nearest zero; `fmod` could give almost 2π for a tiny negative
    // error.
    EXPECT_NEAR(std::remainder(f.spin - lon, 2 * std::numbers::pi), 0, 1e-4) << c.cc;
    EXPECT_NEAR(f.level, 1, 1e-4) << c.cc;
  }
}

// `Frame::turn` takes the current angle in radians, the target in degrees and the share of the way
// to go. Its result is not wrapped into one turn: 2π + 0.1745 is about 6.458.
TEST(GlobeFrame, TurnsTheShortWayRound) {
  // From 6.2 rad towards 10° (0.1745 rad): forwards through 2π, about 0.257 rad, not 6 rad back.
  EXPECT_NEAR(Frame::turn(6.2, 10, 1), 2 * std::numbers::pi + 10 * kDeg, 1e-9);
  Frame f;
  f.spin = 6.2;
  f.setInputs(true, false, QStringLiteral("DE"));
  double last = f.spin;
  for (int i = 0; i < 60; ++i) {
    f.tick(1.0 / 30);
    // This also needs the spin to stay unwrapped while aimed: a jump from 2π to 0 would count as
    // turning back.
    EXPECT_GE(f.spin, last);  // never turns back
    last = f.spin;
  }
  // And the other way: from 10° to −98° turns back westwards by 108°, not 252° east.
  EXPECT_NEAR(Frame::turn(10 * kDeg, -98, 1), -98 * kDeg, 1e-9);
  // Half of the -108° way from 10° is -54°, which ends at -44°.
  EXPECT_NEAR(Frame::turn(10 * kDeg, -98, 0.5), -44 * kDeg, 1e-9);
}

TEST(GlobeFrame, SpinsWithoutAnAimAndLightsTheCountry) {
  // IL: lit green while connected, but the globe keeps spinning.
  Frame f;
  // Starting fully lit leaves no fade to run, so `busy()` below depends on the spinning alone, and
  // that does not count as busy.
  f.level = 1;
  f.setInputs(true, false, QStringLiteral("IL"));
  const double before = f.spin;
  f.tick(1.0);
  EXPECT_NEAR(f.spin, before + 0.07, 1e-9);
  EXPECT_EQ(f.isoCode, 376);
  EXPECT_FALSE(f.busy());
}

TEST(GlobeFrame, DisconnectingDropsTheAimAndFadesTheHighlight) {
  Frame f;
  f.level = 1;
  f.setInputs(true, false, QStringLiteral("DE"));
  for (int i = 0; i < 30; ++i) f.tick(1.0 / 30);
  const double spin = f.spin;
  f.setInputs(false, false, QStringLiteral("DE"));
  EXPECT_FALSE(f.aim.has_value());
  f.tick(0.5);
  // Half a second of idle spin at 0.07 rad/s adds 0.035 rad.
  EXPECT_NEAR(f.spin, std::fmod(spin + 0.035, 2 * std::numbers::pi), 1e-9);  // spins on from where it is
  // The level decays as e^(-4t), so half a second leaves e^-2, about 0.135. Two more seconds bring
  // it to about e^-10, far below the 0.02 at which the highlight goes out.
  EXPECT_NEAR(f.level, std::exp(-2.0), 1e-9);
  EXPECT_TRUE(f.busy());
  for (int i = 0; i < 60; ++i) f.tick(1.0 / 30);
  EXPECT_LT(f.level, 0.02);
  EXPECT_FALSE(f.busy());
}

TEST(GlobeFrame, RippleRunsOutAndPulseWraps) {
  Frame f;
  f.startRipple();
  EXPECT_TRUE(f.busy());
  f.tick(0.375);
  // A ripple starts at 0.0001, because 0 means none is running, and grows by dt / 0.75. The next
  // step would pass 1, so it ends and returns to 0.
  EXPECT_NEAR(f.ripple, 0.5001, 1e-9);
  f.tick(0.375);
  EXPECT_EQ(f.ripple, 0);
  EXPECT_NEAR(f.pulse, std::fmod(0.75 / 1.3, 1.0), 1e-9);
  f.tick(0.65);
  // The pulse has a period of 1.3 s and keeps its remainder when it wraps: 1.4 / 1.3 leaves about
  // 0.077.
  EXPECT_NEAR(f.pulse, std::fmod(1.4 / 1.3, 1.0), 1e-9);
}

TEST(GlobeFrame, ComesToRestOnceTurnedToTheCountryItIsConnectedTo) {
  Frame f;
  f.setInputs(true, false, QStringLiteral("DE"));
  EXPECT_FALSE(f.atRest());  // still to turn and to light up
  for (int i = 0; i < 30; ++i) f.tick(1.0 / 30);
  EXPECT_FALSE(f.atRest());
  for (int i = 0; i < 300; ++i) f.tick(1.0 / 30);
  EXPECT_TRUE(f.atRest());
  f.startRipple();
  EXPECT_FALSE(f.atRest());
  // One second outlasts the 0.75 s ripple, so a single step ends it and the frame is at rest
  // again.
  f.tick(1.0);
  EXPECT_TRUE(f.atRest());

  // Connecting pulses, a country outside the aim table spins on, disconnected spins.
  struct Case {
    bool connected, connecting;
    const char* cc;
  } moving[] = {{false, true, "DE"}, {true, true, "DE"}, {true, false, "IL"}, {false, false, "DE"}};
  for (const Case& c : moving) {
    Frame g;
    g.setInputs(c.connected, c.connecting, QLatin1String(c.cc));
    // Twenty seconds, well past the time the aimed globe above needed to settle, so what still
    // moves here does so for good.
    for (int i = 0; i < 600; ++i) g.tick(1.0 / 30);
    EXPECT_FALSE(g.atRest()) << c.cc << c.connected << c.connecting;
  }
}

TEST(GlobeFrame, ReducedMotionSettlesAtOnce) {
  Frame f;
  f.spin = 6.2;
  f.setInputs(true, false, QStringLiteral("NZ"));
  // No `tick` is called: tilt, spin and level must jump straight to their targets, and the level
  // must be exactly 1.
  f.settle();
  EXPECT_NEAR(f.tilt, -35 * kDeg, 1e-9);
  EXPECT_NEAR(std::remainder(f.spin - 174 * kDeg, 2 * std::numbers::pi), 0, 1e-9);
  EXPECT_EQ(f.level, 1);
}

namespace {
// Pixels that differ from the background by a clearly green or amber tint.
int tinted(const QImage& img, QRgb colour) {
  int n = 0;
  const QColor want = QColor::fromRgb(colour);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      // Up to 39 off in each channel leaves room for shading and blended edges. A wider margin
      // must still leave out the black background and the grid, or the checks for zero pixels
      // fail.
      if (std::abs(c.red() - want.red()) < 40 && std::abs(c.green() - want.green()) < 40 &&
          std::abs(c.blue() - want.blue()) < 40)
        ++n;
    }
  return n;
}
// The caller keeps the `Painter`, so one instance draws several maps and frames in turn and
// `projectedPoints()` can be read after a drawing.
QImage draw(Painter& p, const Frame& f, const WorldShapes* map) {
  QImage img(250, 250, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);
  QPainter painter(&img);
  p.paint(painter, f, map, true, 250);
  return img;
}
}  // namespace

TEST(GlobePainter, LightsEveryRecordOfTheCountryOnTheFront) {
  // A square of 6° around the view centre, and a second record of the same id on the far side.
  const Ring front{{-300, -300}, {300, -300}, {300, 300}, {-300, 300}};
  const Ring far{{17700, -300}, {17900, -300}, {17900, 300}, {17700, 300}};
  const Ring beside{{2000, -300}, {2600, -300}, {2600, 300}, {2000, 300}};
  Painter painter;
  Frame f;
  f.tilt = 0;
  f.level = 1;
  // The fields are set directly, without `setInputs` or `tick`, so the view stays on the equator,
  // facing the front square.
  f.connected = true;

  const WorldShapes one = WorldShapes::parse(mapFile({{276, {front}}, {276, {far}}}));
  f.isoCode = 276;
  // At level 1 the radius is 117.6 pixels, so a 6° square is about 12 pixels wide and covers some
  // 150, well over the 50 asked for.
  const int lit = tinted(draw(painter, f, &one), globe::kGreen);
  EXPECT_GT(lit, 50);
  EXPECT_GT(painter.projectedPoints(), 4 + 4);

  // The second record, moved onto the front, lights up too.
  const WorldShapes two = WorldShapes::parse(mapFile({{276, {front}}, {276, {beside}}}));
  EXPECT_GT(tinted(draw(painter, f, &two), globe::kGreen), lit + 30);

  // Another country stays dark; faded below 0.02 nothing is lit.
  f.isoCode = 250;
  EXPECT_EQ(tinted(draw(painter, f, &two), globe::kGreen), 0);
  f.isoCode = 276;
  f.connected = false;
  f.level = 0.01;
  EXPECT_EQ(tinted(draw(painter, f, &two), globe::kGreen), 0);
  // Connecting: amber.
  f.connecting = true;
  // The level is still 0.01, so the amber must come from connecting and not from the faded
  // highlight.
  f.pulse = 0.25;
  EXPECT_GT(tinted(draw(painter, f, &two), globe::kAmber), 50);
}

TEST(GlobePainter, DrawsWithoutAMap) {
  Painter painter;
  Frame f;
  f.isoCode = 276;
  f.connected = true;
  f.level = 1;
  // Without a map the rim must still be drawn. At level 1 its top is 117.6 pixels above the
  // centre, which puts the checked pixel at y = 8.
  const QImage img = draw(painter, f, nullptr);
  EXPECT_EQ(tinted(img, globe::kGreen), 0);
  // The rim and graticule are there.
  EXPECT_NE(img.pixelColor(125, 125 - int(0.42 * 250 * 1.12)), QColor(Qt::black));
}

namespace {
// The same polyline drawn by QPainter with a cosmetic pen and by LineCanvas, on `side` pixels at
// `scale`: the largest difference of a pixel's alpha, and how much more ink LineCanvas put down.
struct Compared {
  int worst;
  // A share of QPainter's total alpha: 0.01 is one percent more, and a negative value means less.
  double moreInk;
};
Compared compareWithQPainter(const std::vector<float>& xy, double width, double scale = 1, int side = 64) {
  const int n = int(xy.size() / 2);
  QImage qt(side, side, QImage::Format_ARGB32_Premultiplied);
  qt.fill(Qt::transparent);
  QImage ours = qt;
  {
    // The block ends this painter before the image's pixels are read.
    QPainter p(&qt);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    QPen pen(QColor::fromRgba(0xFFF8DC82), width);
    // A cosmetic pen keeps its width in pixels whatever the scale, as `LineCanvas` is expected to
    // do with the width given to `setPen`.
    pen.setCosmetic(true);
    QPainterPath path;
    path.moveTo(xy[0], xy[1]);
    for (int i = 1; i < n; ++i) path.lineTo(xy[size_t(2 * i)], xy[size_t(2 * i + 1)]);
    p.strokePath(path, pen);
  }
  LineCanvas canvas(ours, scale);
  canvas.setPen(0xFFF8DC82, 1, width);
  canvas.polyline(xy.data(), n);
  int worst = 0;
  double inkQt = 0, inkOurs = 0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int a = qAlpha(qt.pixel(x, y)), b = qAlpha(ours.pixel(x, y));
      worst = std::max(worst, std::abs(a - b));
      inkQt += a, inkOurs += b;
    }
  // If QPainter drew nothing there is no base for a ratio, so our raw alpha sum is returned and
  // any stray ink exceeds the tolerance.
  return {worst, inkQt > 0 ? (inkOurs - inkQt) / inkQt : inkOurs};
}
}  // namespace

TEST(GlobeLines, DrawLikeQPaintersCosmeticPens) {
  struct Case {
    const char* what;
    std::vector<float> xy;
    double width = 1, scale = 1;
  } cases[] = {
      {"horizontal", {5.3f, 10.4f, 50.7f, 10.4f}},
      {"vertical", {20.25f, 4.1f, 20.25f, 55.6f}},
      {"shallow", {4.2f, 8.7f, 58.1f, 30.3f}},
      {"steep, drawn backwards", {41.9f, 60.1f, 30.6f, 2.2f}},
      {"diagonal", {3.5f, 3.5f, 60.5f, 60.5f}},
      {"a narrow pen is fainter", {4.2f, 8.7f, 58.1f, 30.3f}, 0.6},
      {"a closed ring has no caps", {10, 10, 50, 12, 48, 50, 12, 46, 10, 10}},
      // Short segments turning every way: each joint drawn once.
      {"a coastline", {10, 20, 11.2f, 20.6f, 12.1f, 21.9f, 12.9f, 21.4f, 14.3f, 22.2f, 15.1f, 23.8f, 16.6f, 24.1f, 17.2f, 25.9f,
                       16.1f, 27.3f, 14.8f, 27.0f, 13.9f, 28.6f}},
      {"a screen that scales", {4.2f, 8.7f, 28.1f, 20.3f, 30.5f, 2.25f}, 1, 2},
  };
  for (const Case& c : cases) {
    const Compared d = compareWithQPainter(c.xy, c.width, c.scale);
    EXPECT_LE(d.worst, 4) << c.what;
    // The worst pixel alone would let a slight error of the same sign on every pixel through; the
    // total shows it.
    EXPECT_NEAR(d.moreInk, 0, 0.01) << c.what;
  }
}

TEST(GlobeLines, StayOnTheCanvas) {
  // Lines running off every edge, and a point far away: only what lies on the canvas is drawn.
  QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  LineCanvas canvas(img, 1);
  canvas.setPen(0xFFFFFFFF, 1, 1);
  // One polyline of x, y pairs: across at y = 16.5, down at x = 16.5, then out to the far point
  // and back to (3, 3). 16.5 is the middle of pixel 16, so a pen one pixel wide covers that row or
  // column fully, giving alpha 255.
  const std::vector<float> across{-40, 16.5f, 80, 16.5f, 16.5f, -50, 16.5f, 90, 1e9f, 1e9f, 3, 3};
  canvas.polyline(across.data(), int(across.size() / 2));
  EXPECT_EQ(qAlpha(img.pixel(0, 16)), 255);
  EXPECT_EQ(qAlpha(img.pixel(31, 16)), 255);
  EXPECT_EQ(qAlpha(img.pixel(16, 0)), 255);
  EXPECT_EQ(qAlpha(img.pixel(16, 31)), 255);
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
  // The segment from the far point to (3, 3) runs along the diagonal through this pixel. Zero here
  // means that a segment with an end that far away is not drawn, even where it crosses the canvas.
  EXPECT_EQ(qAlpha(img.pixel(31, 31)), 0);
}
