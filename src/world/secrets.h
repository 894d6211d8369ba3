// Secret rules of world facts: the secret-assignment pattern (compiled once, on first use,
// then only read) and the keys whose values a fact never shows. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::world {

// Secret-looking pairs: a key word at a word boundary, any case, then ":" or "=" (white
// space allowed around it) and a value up to the next comma, semicolon or white space.
inline constexpr std::string_view kSensitiveAssignmentPattern =
    R"((?i)\b(password|passwd|secret|token|api[_-]?key|private[_-]?key|preshared[_-]?key|)"
    R"(cookie|credential)\s*[:=]\s*[^,\s;]+)";

// Every "key: value" or "key=value" whose key word is a secret one (password, passwd,
// secret, token, api key, private key, preshared key, cookie, credential; any case) becomes
// "key=[redacted]", the key word as it was written.
[[nodiscard]] std::string SanitizeSensitiveAssignments(std::string_view text);
// The same in place: a text with no such pair is left as it is, without a copy (and the
// answer is false). `runes`, when given, holds the code points of a valid UTF-8 `text` and
// is kept true, so that the caller needs no second count.
bool RedactSensitiveAssignments(std::string& text, size_t* runes = nullptr);
[[nodiscard]] bool ContainsSensitiveAssignment(std::string_view text);

// The key's component form contains a secret word ("password", "passwd", "secret",
// "token", "api_key", "apikey", "private_key", "preshared_key", "cookie", "credential").
[[nodiscard]] bool IsSecretKey(std::string_view key);
// A secret key, or one whose component form is "raw_line", "raw_payload", "payload",
// "terminal" or "command_output".
[[nodiscard]] bool IsUnsafeLabelKey(std::string_view key);

// The form of label values and text features: collapsed, secret assignments redacted, and
// only then bounded to kTextLimit bytes, so that the result is its own form.
[[nodiscard]] std::string SanitizeRedactedText(std::string_view text);

}  // namespace corvane::world
