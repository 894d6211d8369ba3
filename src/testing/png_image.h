// Reads a PNG image back with libpng for tests of the images the router makes; the test
// links PkgConfig::PNG. Header-only.
#pragma once

#include <png.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

struct PNGImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<unsigned char> gray;  // one byte a pixel, row by row
};

// The whole image decoded to 8-bit grey, or libpng's message when it is no valid PNG.
inline std::expected<PNGImage, std::string> DecodePNG(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  image.format = PNG_FORMAT_GRAY;
  PNGImage out{.width = image.width, .height = image.height, .gray = {}};
  out.gray.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.gray.data(), 0, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  return out;
}

}  // namespace corvane::testing
