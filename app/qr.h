#pragma once
// QR codes of links (the Telegram sign-in link, subscription links): the module grid and the
// same as text for a terminal (the picture of it: widgets/qr_image.h).
#include <QString>
#include <vector>

namespace kestro::qr {

// The dark modules, row by row, without the quiet zone; empty when the text cannot be encoded.
std::vector<std::vector<bool>> modules(const QString& text);
// Two rows of modules per line in block characters, light modules drawn (for the usual light
// text on a dark terminal), with a quiet zone of two modules.
QString terminalText(const QString& text);

}  // namespace kestro::qr
