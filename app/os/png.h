#pragma once
// A PNG writer for small images (icons), in plain C++ so that the Windows layer can hand icons
// over without an image library. The pixels are stored uncompressed (deflate's stored blocks):
// an icon of 32×32 is 4 KiB either way.
#include <cstdint>
#include <string>

namespace kestro::os {

// PNG bytes of a width × height image of 8-bit RGBA pixels, rows top first.
std::string encodePng(int width, int height, const std::uint8_t* rgba);

}  // namespace kestro::os
