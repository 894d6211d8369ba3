// The QR code of a TOTP key URI, as the enrolment answer shows it.
#pragma once

#include <string>
#include <string_view>

namespace corvane::authn {

inline constexpr int kTOTPQRPixels = 192;

// "data:image/png;base64," and qrcode::PNGBase64 of `text` at 192 pixels (level M, the
// largest version still fits). A text that no QR version holds gives "". Safe from any
// thread.
[[nodiscard]] std::string TOTPQRDataURL(std::string_view text);

}  // namespace corvane::authn
