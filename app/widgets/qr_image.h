#pragma once
// The picture of a link's QR code, for the screens.
#include <QImage>
#include <QString>

namespace kestro::qr {

// Dark modules on white with a quiet zone of four modules, each `scale` pixels; a null image
// when the text cannot be encoded.
QImage image(const QString& text, int scale = 6);

}  // namespace kestro::qr
