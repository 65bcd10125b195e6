#pragma once
// Thin antialiased lines drawn straight into an image, for the globe's outlines: thousands of
// segments about a pixel long each frame, where QPainter's cosmetic pens spend most of their
// time setting every segment up for the span pipeline. The lines look as those pens draw them:
// one pixel wide (a narrower pen only fainter), every column (or row, for steep lines) covered
// as far as the segment runs through it and split between the two pixels nearest the line, and
// the open ends of a polyline reaching half a pixel further (square caps).
#include <QImage>
#include <QRgb>

namespace kestro::globe {

class LineCanvas {
 public:
  // `image` is Format_ARGB32_Premultiplied; `scale` maps the caller's coordinates to its pixels.
  LineCanvas(QImage& image, double scale);

  // The pen of the lines that follow: a colour (straight alpha), an opacity on top of its own,
  // and the pen's width.
  void setPen(QRgb colour, double opacity, double width);
  // One polyline of n points; closed when its last point is its first.
  void polyline(const float* xy, int n);
  // A circle, as a closed polyline of segments about two pixels long.
  void circle(double cx, double cy, double r);

 private:
  uchar* _bits;
  qsizetype _stride;
  int _w, _h;
  double _scale;
  quint32 _colour = 0;  // premultiplied, opacity applied
};

}  // namespace kestro::globe
