// Reading and writing the configuration document. Every checksum and review hash in the
// system is taken over the compact encoding, so two documents are equal exactly when their
// compact encodings are. Never log or print a whole Config: it carries credentials.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::config {

struct Config;

// For request bodies: an unknown key is refused (`json: unknown field "x"`).
[[nodiscard]] std::expected<Config, base::Error> DecodeStrict(std::string_view text);
// For stored documents written by another release: unknown keys are ignored.
[[nodiscard]] std::expected<Config, base::Error> DecodeLenient(std::string_view text);

// Compact form, for hashes, checksums and answers.
[[nodiscard]] std::string EncodeCompact(const Config& config);
// Two-space indented form, for storage; no trailing newline.
[[nodiscard]] std::string EncodeIndented(const Config& config);
// The same, written into room for `expected_bytes` made first (the size of a text it is
// likely to equal): a text of megabytes then never grows by a copy of itself.
[[nodiscard]] std::string EncodeIndented(const Config& config, size_t expected_bytes);

// The one encoding hashes are taken over (the compact form).
[[nodiscard]] std::string CanonicalJSON(const Config& config);
[[nodiscard]] bool CanonicalEqual(const Config& a, const Config& b);

}  // namespace corvane::config
