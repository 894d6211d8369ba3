// Bounds and cleans what an integrity result may carry before it leaves the package, is
// stored or is shown: byte limits that cut at character boundaries, white space
// flattened, URLs inside texts without user information, query or fragment. Also the run
// identifier and the resolver part of a check id. Pure, but for RunID's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/url.h"
#include "base/time.h"
#include "integrity/integrity.h"

namespace corvane::integrity {

// The sanitised copy of `result`: every text and list bounded (checks to 64, lists to 32
// entries), texts flattened and their URLs cleaned. Never fails.
[[nodiscard]] Result SanitizeResult(const Result& result);
[[nodiscard]] Check SanitizeCheck(const Check& check);

// Tabs and line breaks to blanks, every lower-case http(s) URL that parses with a host
// replaced by its sanitised form, runs of white space to one blank, ends trimmed.
[[nodiscard]] std::string SanitizeText(std::string_view text);
// The URL without user information, query and fragment, an empty path written "/".
[[nodiscard]] std::string SanitizedURLString(const netaddr::URL& url);
// A URL text as its sanitised form when it parses with a scheme and a host, otherwise
// through SanitizeText; cut to 2048 bytes.
[[nodiscard]] std::string SanitizeURLValue(std::string_view text);
// The first `max_entries` entries through SanitizeText and TruncateText; entries left
// empty are dropped, not replaced.
[[nodiscard]] std::vector<std::string> SanitizeStringList(const std::vector<std::string>& list,
                                                          int max_entries, int limit);
// At most `limit` bytes, never ending inside a character; a longer text is rebuilt with
// invalid bytes as U+FFFD. A text within the limit is returned as it is.
[[nodiscard]] std::string TruncateText(std::string_view text, int limit);

// Fills its buffer from a cryptographic source.
using RandomSource = std::function<base::Status(std::span<uint8_t>)>;
// The system's cryptographic random source.
[[nodiscard]] base::Status SystemRandom(std::span<uint8_t> out);

// "integrity-<start ns>-<host part>-<16 hex digits>"; a failing source is an error
// ("generate network integrity result id: ..."), never a weaker id.
[[nodiscard]] std::expected<std::string, base::Error> RunID(base::Time started_at,
                                                             std::string_view host,
                                                             const RandomSource& random = SystemRandom);

// The resolver part of a trusted DNS check id: lower-case letters and digits kept, every
// other character one '_', outer '_' removed; "resolver" when nothing is left.
[[nodiscard]] std::string SafeID(std::string_view text);

}  // namespace corvane::integrity
