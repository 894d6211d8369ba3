// The text rules of security envelopes: family names, id parts, envelope ids, white-space
// collapsing, redaction against training-blocked labels and the label-key rules. Pure and
// safe from any thread; the secret-assignment pattern is the world facts' own, compiled once.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace corvane::envelope {

// Longest summary and label value, in bytes.
inline constexpr size_t kTextLimit = 256;

// White-space runs (any Unicode white space) become one blank, none at either end.
[[nodiscard]] std::string NormalizeSummary(std::string_view text);
// Trimmed, lower-cased; runs of anything but a-z, 0-9 and "." become "_"; "_" and "." cut
// from both ends: "Dns Query/Blocked" -> "dns_query_blocked".
[[nodiscard]] std::string NormalizeFamily(std::string_view text);
// Trimmed, lower-cased; runs of anything but a-z and 0-9 become "-"; "-" cut from both
// ends: "WAN 1/eth0" -> "wan-1-eth0".
[[nodiscard]] std::string NormalizeID(std::string_view text);
// NormalizeID of each "-"-separated piece, joined by "-" again, "-" cut from both ends:
// "a--b" stays, "secenv-event-" -> "secenv-event"; blank gives "".
[[nodiscard]] std::string NormalizeEnvelopeID(std::string_view text);

// The family form of `key` names a payload, terminal output or a secret ("password",
// "passwd", "api_key", "token", ...): its value is redacted everywhere and the envelope
// is "training_blocked".
[[nodiscard]] bool TrainingBlockedKey(std::string_view key);
// The trimmed, lower-cased key is not empty and names none of those, nor "raw_line".
[[nodiscard]] bool SafeLabelKey(std::string_view key);
// A "password: x", "token=x", ... assignment (the world facts' secret pattern).
[[nodiscard]] bool ContainsSecretAssignment(std::string_view text);

// `text` collapsed; every occurrence of the collapsed value of a training-blocked label
// replaced by "[redacted]" (longer values first, so a value inside another cannot leave
// part of it); secret assignments as "<key word>=[redacted]"; invalid UTF-8 as U+FFFD;
// cut to at most 256 bytes at a character boundary.
[[nodiscard]] std::string SanitizeEnvelopeText(std::string_view text,
                                               const std::map<std::string, std::string>& labels);

}  // namespace corvane::envelope
