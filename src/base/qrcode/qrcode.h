// QR codes as PNG images: a text encoded at error-correction level M and drawn as a square
// grey image of a chosen size. What the image is for (an enrolment answer, a client
// profile) and how it travels are left to the callers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::qrcode {

// The bytes of a `pixels` by `pixels` grey PNG of `text` as a QR code at level M: the code
// scaled by whole pixels with a quiet zone of four modules, centred. Errors: "QR code text
// is empty", "QR code text must not contain NUL", "QR code text is too long" (no QR version
// holds it), "QR code of %d modules does not fit %d pixels" (the image is smaller than the
// code and its quiet zone; 185 pixels fit every version), and "encode QR code: %s" or
// "write PNG image: %s" for a failure of the libraries. Safe from any thread.
[[nodiscard]] std::expected<std::string, base::Error> PNG(std::string_view text, int pixels);

// PNG in standard base64 with padding, as a bare text (no "data:" prefix).
[[nodiscard]] std::expected<std::string, base::Error> PNGBase64(std::string_view text, int pixels);

}  // namespace corvane::qrcode
