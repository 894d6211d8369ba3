#include "router/authn/qr.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "router/authn/crypto.h"

namespace corvane::authn {
namespace {

// Modules of white around the code, as the QR standard asks for.
constexpr int kQuietZone = 4;

struct QRFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// One byte a pixel, 0 black and 255 white. Version 40 has 177 modules, so the scale is at
// least one.
std::vector<unsigned char> Render(const QRcode& code) {
  constexpr int size = kTOTPQRPixels;
  const int modules = code.width + 2 * kQuietZone;
  const int scale = std::max(1, size / modules);
  const int origin = (size - code.width * scale) / 2;
  std::vector<unsigned char> pixels(static_cast<size_t>(size) * static_cast<size_t>(size), 255);
  for (int y = 0; y < code.width; ++y) {
    for (int x = 0; x < code.width; ++x) {
      if ((code.data[y * code.width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        const size_t row = static_cast<size_t>(origin + y * scale + dy) * static_cast<size_t>(size);
        std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(row + origin + x * scale), scale,
                    0);
      }
    }
  }
  return pixels;
}

std::string EncodePNG(const std::vector<unsigned char>& pixels) {
  constexpr int size = kTOTPQRPixels;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t bytes = 0;
  if (png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return {};
  }
  std::string out(bytes, '\0');
  if (png_image_write_to_memory(&image, out.data(), &bytes, 0, pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return {};
  }
  out.resize(bytes);
  return out;
}

}  // namespace

std::string TOTPQRDataURL(std::string_view text) {
  const std::string data(text);
  if (data.empty() || data.find('\0') != std::string::npos) return {};
  const std::unique_ptr<QRcode, QRFree> code(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (code == nullptr) return {};
  const std::string png = EncodePNG(Render(*code));
  if (png.empty()) return {};
  return "data:image/png;base64," + Base64Encode(png, Base64Form::kStandardPadded);
}

}  // namespace corvane::authn
