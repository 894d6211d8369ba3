// Rules that every stored text goes through: cleaning with a length limit, the audit input
// defaults, the redaction of secret-looking pairs, and the check of a stored configuration.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace corvane::store::detail {

// Trimmed; control characters (U+0000-U+001F, U+007F-U+009F) turned into blanks; invalid
// UTF-8 bytes into U+FFFD; runs of white space into one blank; then cut to `max` code
// points (the cut may leave a trailing blank). Empty when `max` <= 0.
[[nodiscard]] std::string SanitizeStoreText(std::string_view text, int max);

struct CleanAudit {
  std::string actor;    // at most 128 code points; "system" when empty
  std::string action;   // at most 128; "unknown" when empty
  std::string summary;  // at most 1024; may be empty
};
[[nodiscard]] CleanAudit NormalizeAuditInput(std::string_view actor, std::string_view action,
                                             std::string_view summary);

// Every secret-looking "key: value" or "key=value" pair written as "key=[redacted]"; the
// key word keeps its spelling. One pattern, compiled once, shared by all threads.
[[nodiscard]] std::string RedactSecrets(std::string text);

// The normalised `config`, or "<label> is invalid: <errors joined by "; ">". Labels:
// "stored config", "config for persistence", "snapshot config", "current config for
// snapshot".
[[nodiscard]] std::expected<config::Config, base::Error> NormalizeAndValidateStoredConfig(
    std::string_view label, config::Config config);
// The same check of a document that is already normalised, without normalising it again.
[[nodiscard]] base::Status ValidateStoredConfig(std::string_view label,
                                                const config::Config& normalized);

}  // namespace corvane::store::detail
