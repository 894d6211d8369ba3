// The rules every text of a support bundle goes through before it is archived: the masking
// of secrets, the cut at 1 MiB and the cleaning of entry names. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::maintenance {

// Texts are cut to this many bytes, and kSupportTruncatedMarker is appended.
inline constexpr size_t kSupportTextLimit = size_t{1} << 20;
inline constexpr std::string_view kSupportTruncatedMarker = "\n[truncated]\n";

// `text` with its secrets replaced by "[redacted]", through five rules applied in order,
// each to the whole output of the one before, ignoring letter case:
//   1. "Authorization: Basic <credentials>" and "Authorization: Bearer <token>";
//   2. a (quoted) key ending in a secret word, a colon and its value: `"[redacted]"`;
//   3. a secret word as a whole word, ':' or '=' and its value: "word: [redacted]";
//   4. a command-line option whose name holds a secret word, and its value;
//   5. the user and password of an http(s) URL: "https://[redacted]@host".
// Bytes that are not UTF-8 are matched as they are and kept.
[[nodiscard]] std::string RedactSupportText(std::string text);

// `text` cut to kSupportTextLimit bytes with the marker appended, when it is longer;
// returns whether it was cut.
bool TruncateSupportBytes(std::string& text);

// An entry name that cannot leave the archive's root: backslashes read as slashes, empty,
// "." and ".." segments dropped; "entry" when nothing is left.
[[nodiscard]] std::string CleanSupportArchivePath(std::string_view name);

}  // namespace corvane::maintenance
