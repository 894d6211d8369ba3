// The text forms of world facts: components, identifiers, subject identifiers and package
// paths, the bounded one-line text, and the small list and time helpers that every
// producer of facts uses. All pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace corvane::world {

// Longest text a fact keeps in its summary, labels, text features and display.
inline constexpr size_t kTextLimit = 512;

// Lower-cased letters (any script) and decimal digits kept; every run of other characters
// becomes one "_", none at either end: "DNS Shield-Feed" -> "dns_shield_feed".
[[nodiscard]] std::string NormalizeComponent(std::string_view text);
// As NormalizeComponent, also keeping "." and "_", runs joined by "-":
// " Foo Bar!!baz " -> "foo-bar-baz".
[[nodiscard]] std::string NormalizeID(std::string_view text);
// As NormalizeID, also keeping ":": "Device:AA:BB" -> "device:aa:bb".
[[nodiscard]] std::string NormalizeSubjectID(std::string_view text);
// Backslashes become "/"; ASCII letters (case kept), digits, "-", ".", "/", "_" kept; every
// other character becomes "-" one by one; "-" and "/" trimmed from both ends.
[[nodiscard]] std::string SanitizePackagePath(std::string_view text);

// One line: NUL bytes removed, white space runs collapsed to single blanks, no blank at
// either end, invalid UTF-8 bytes as U+FFFD. Not cut.
[[nodiscard]] std::string CollapseText(std::string_view text);
// At most `limit` bytes, cut before the first character that would not fit (never inside
// a character); invalid bytes count as the three bytes of U+FFFD. Text within the limit
// is returned unchanged.
[[nodiscard]] std::string TruncateText(std::string_view text, size_t limit);
// A collapsed text cut to kTextLimit bytes at a character boundary, with no blank left at
// its end, so that collapsing and bounding it again changes nothing.
[[nodiscard]] std::string BoundText(std::string text);
// BoundText(CollapseText(text)).
[[nodiscard]] std::string SanitizeText(std::string_view text);

// The first text that is not blank, trimmed; empty when there is none.
[[nodiscard]] std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);
// Each text sanitised, empty ones and repeats dropped, sorted in byte order.
[[nodiscard]] std::vector<std::string> CleanStrings(const std::vector<std::string>& texts);

// The zero time becomes the Unix epoch; any other time the same instant in UTC.
[[nodiscard]] base::Time NormalizeTime(base::Time t);

}  // namespace corvane::world
