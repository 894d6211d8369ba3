/*
 * Puts the PNG base64 behind a data URL prefix; no image gives an empty string.
 */
#include "router/authn/qr.h"

#include "base/qrcode/qrcode.h"

namespace corvane::authn {

std::string TOTPQRDataURL(std::string_view text) {
  auto png = qrcode::PNGBase64(text, kTOTPQRPixels);
  if (!png) return {};
  return "data:image/png;base64," + *png;
}

}  // namespace corvane::authn
