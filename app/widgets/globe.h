#pragma once
// The globe of the connect button: which countries it knows, how it moves and how a frame is
// drawn. GlobeView (globe_view.h) puts it on screen; this part has no timers of its own, so the
// motion and the projection are tested frame by frame.
#include <QColor>
#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QString>
#include <optional>
#include <vector>

class QPainter;

namespace kestro {

class WorldShapes;

namespace globe {

class LineCanvas;

// Where the globe turns for a country: latitude and longitude in degrees.
struct Aim {
  double lat, lon;
  bool operator==(const Aim&) const = default;
};

// The aim table (78 countries); none for a code outside it.
std::optional<Aim> aimOf(const QString& cc);
// The ISO 3166-1 numeric code of a country the globe can highlight (the aim table's countries
// and nine it lights up without turning to); 0 when it has none.
int isoOf(const QString& cc);

inline constexpr QRgb kGold = 0xFFC9962E;
inline constexpr QRgb kGreen = 0xFF3BE37F;
inline constexpr QRgb kAmber = 0xFFF0B640;
inline QRgb lineColour(bool dark) { return dark ? 0xFFF8DC82 : 0xFFB8862B; }

// One point seen from the view centre (tilt, spin) on a globe of radius r around (cx, cy).
struct Projected {
  double x, y;
  bool front;
};
struct View {
  double cx, cy, r;
  double sinTilt, cosTilt, sinSpin, cosSpin;
  View(double size, double tilt, double spin, double level);
  Projected project(double cosLat, double sinLat, double cosLon, double sinLon) const;
  Projected projectDegrees(double lat, double lon) const;
};

// The animation state of one globe.
struct Frame {
  double spin = 0;     // longitude at the centre of the view, radians
  double tilt = 0.33;  // latitude at the centre of the view, radians
  double level = 0;    // eased 0…1 measure of being connected
  double pulse = 0;    // phase of the connecting pulse
  double ripple = 0;   // 0: none; else its progress in (0, 1)
  bool connected = false;
  bool connecting = false;
  int isoCode = 0;     // the highlighted country, 0 for none
  std::optional<Aim> aim;

  static constexpr double kRestTilt = 0.33;

  // Takes the button's inputs: the highlight follows the code, the aim only while connected
  // or connecting and only for a country of the aim table.
  void setInputs(bool connected, bool connecting, const QString& cc);
  void startRipple() { ripple = 0.0001; }
  // Advances by dt seconds.
  void tick(double dt);
  // Something moves besides the idle spin: repaint more often.
  bool busy() const;
  // Turned to the aim and settled at the connected look, without a ripple: every frame from now
  // on would look the same (to a hundredth of a pixel), so none needs drawing.
  bool atRest() const;
  // Reduced motion: jumps to where the motion would come to rest (no spin, no ripple).
  void settle();
  // The tilt the globe comes to for an aim: 28° south of it, within −35°…40° (radians).
  static double targetTilt(const Aim& aim);
  // The spin after turning towards lon (degrees) the short way round by the fraction f.
  static double turn(double spin, double lonDegrees, double f);
};

// Draws frames; keeps its buffers and the precomputed graticule between frames. A frame is drawn
// in device pixels into an image of its own and put on the painter at once: the outlines go
// straight into it (LineCanvas), and the halo and the disc, which change only with `level`, the
// palette and the size, are drawn once and copied.
class Painter {
 public:
  Painter();
  // Paints the globe into a square of `size` at the painter's origin.
  void paint(QPainter& p, const Frame& f, const WorldShapes* map, bool dark, double size);
  // Points projected by the last frame (map and graticule).
  int projectedPoints() const { return _projected; }

 private:
  struct Lines {
    std::vector<float> cosLat, sinLat, cosLon, sinLon;
    std::vector<int> start, length;
  };
  // A line's points as seen this frame.
  struct Seen {
    float x, y;
    bool front;
    bool starts;  // begins a sub-path of its side's path
  };
  void project(const View& v, const float* cl, const float* sl, const float* co, const float* so, int n, bool close,
               std::vector<Seen>& into);
  static void stroke(LineCanvas& canvas, const std::vector<Seen>& points, bool front, std::vector<float>& run);
  void highlight(const View& v, const WorldShapes& map, const QList<int>& rings);
  void paintGlow(QPainter& p, const QColor& c, double opacity, double size);
  void paintBase(const Frame& f, bool dark, double size, double scale);

  Lines _graticule;
  std::vector<Seen> _gratSeen, _landSeen;
  std::vector<float> _run;
  QPainterPath _lit;
  QImage _layer, _base;
  struct BaseKey {
    double level = -1, size = 0, scale = 0;
    bool dark = false;
    bool operator==(const BaseKey&) const = default;
  } _baseKey;
  bool _prevFront = false;
  int _projected = 0;
};

}  // namespace globe
}  // namespace kestro
