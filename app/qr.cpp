/*
 * Encodes text as a QR module grid with libqrencode and renders that grid as block characters.
 * terminalText builds on modules and adds the quiet zone itself.
 */
#include "qr.h"

#include <qrencode.h>


namespace kestro::qr {

std::vector<std::vector<bool>> modules(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // Version 0 lets the library pick the smallest size that fits; the final 1 keeps letter case,
  // which links depend on.
  QRcode* code = QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  std::vector<std::vector<bool>> grid;
  if (!code) return grid;
  const int n = code->width;
  grid.assign(size_t(n), std::vector<bool>(size_t(n)));
  // Only the lowest bit of a module's byte says dark or light; the others describe its role.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) grid[size_t(y)][size_t(x)] = (code->data[y * n + x] & 1) != 0;
  QRcode_free(code);
  return grid;
}

QString terminalText(const QString& text) {
  const std::vector<std::vector<bool>> grid = modules(text);
  if (grid.empty()) return QString();
  constexpr int kQuiet = 2;
  const int n = int(grid.size());
  const int side = n + 2 * kQuiet;
  auto light = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    if (x < 0 || y < 0 || x >= n || y >= n) return true;
    return !grid[size_t(y)][size_t(x)];
  };
  QString out;
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      const bool top = light(x, y);
      // An odd side leaves the last row without a partner: 21 modules make a side of 25 and 13
      // lines, the last drawn with upper halves only.
      const bool bottom = y + 1 < side ? light(x, y + 1) : false;
      out += top && bottom ? QChar(0x2588) : top ? QChar(0x2580) : bottom ? QChar(0x2584) : QChar(' ');
    }
    out += QLatin1Char('\n');
  }
  return out;
}

}  // namespace kestro::qr
