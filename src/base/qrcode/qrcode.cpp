#include "base/qrcode/qrcode.h"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"

namespace corvane::qrcode {
namespace {

// Modules of white around the code, as the QR standard asks for.
constexpr int kQuietZone = 4;

struct QRFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// One byte a pixel, 0 black and 255 white; the caller made sure the code fits.
std::vector<unsigned char> Draw(const QRcode& code, int size) {
  const int modules = code.width + 2 * kQuietZone;
  const int scale = size / modules;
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

std::expected<std::string, base::Error> EncodePNG(const std::vector<unsigned char>& pixels,
                                                  int size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  auto failed = [&image]() {
    base::Error err(base::Sprintf("write PNG image: %s", image.message));
    png_image_free(&image);
    return std::unexpected(err);
  };
  png_alloc_size_t bytes = 0;
  if (png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr) == 0) {
    return failed();
  }
  std::string out(bytes, '\0');
  if (png_image_write_to_memory(&image, out.data(), &bytes, 0, pixels.data(), 0, nullptr) == 0) {
    return failed();
  }
  out.resize(bytes);
  return out;
}

}  // namespace

std::expected<std::string, base::Error> PNG(std::string_view text, int pixels) {
  if (text.empty()) return std::unexpected(base::Error("QR code text is empty"));
  const std::string data(text);
  if (data.find('\0') != std::string::npos) {
    return std::unexpected(base::Error("QR code text must not contain NUL"));
  }
  errno = 0;
  const std::unique_ptr<QRcode, QRFree> code(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (code == nullptr) {
    const int err = errno;
    if (err == ERANGE) return std::unexpected(base::Error("QR code text is too long"));
    return std::unexpected(base::Error(base::Sprintf("encode QR code: %s", std::strerror(err))));
  }
  const int modules = code->width + 2 * kQuietZone;
  if (pixels < modules) {
    return std::unexpected(base::Error(
        base::Sprintf("QR code of %d modules does not fit %d pixels", modules, pixels)));
  }
  return EncodePNG(Draw(*code, pixels), pixels);
}

std::expected<std::string, base::Error> PNGBase64(std::string_view text, int pixels) {
  auto png = PNG(text, pixels);
  if (!png) return png;
  std::string out(4 * ((png->size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(png->data()),
                                static_cast<int>(png->size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace corvane::qrcode
