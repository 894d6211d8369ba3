// The QR code of a TOTP key URI, as the enrolment answer shows it.
#pragma once

#include <string>
#include <string_view>

namespace corvane::authn {

inline constexpr int kTOTPQRPixels = 192;

// "data:image/png;base64," and a 192x192 grey PNG of `text` as a QR code at error-correction
// level M, in standard padded base64: the code scaled by whole pixels with a quiet zone of
// four modules (the largest version, 177 modules, still fits), centred. A text that no QR
// version holds gives "". Safe from any thread.
[[nodiscard]] std::string TOTPQRDataURL(std::string_view text);

}  // namespace corvane::authn
