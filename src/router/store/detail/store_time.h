// The store's time texts: UTC RFC 3339 with up to nine fraction digits (none when zero),
// the two optional forms, and the fixed-width key that orders time texts by instant.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

struct sqlite3;

namespace corvane::store::detail {

// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5Z": the instant in UTC.
[[nodiscard]] std::string FormatStoreTime(base::Time t);
// RFC 3339 with "Z" or a numeric offset and any number of fraction digits (those past the
// ninth are dropped).
[[nodiscard]] std::expected<base::Time, base::Error> ParseStoreTime(std::string_view text);

// Absent or the zero time: NULL (nullopt); otherwise the time text. Both optional forms
// write alike.
[[nodiscard]] std::optional<std::string> FormatOptionalTime(const std::optional<base::Time>& t);
[[nodiscard]] inline std::optional<std::string> FormatNullableTime(
    const std::optional<base::Time>& t) {
  return FormatOptionalTime(t);
}
// NULL or a blank text: absent; a text that does not parse is an error.
[[nodiscard]] std::expected<std::optional<base::Time>, base::Error> ParseOptionalTime(
    std::string_view text, bool is_null);
// NULL or "": absent; a text that does not parse is absent too.
[[nodiscard]] std::optional<base::Time> ParseNullableTime(std::string_view text, bool is_null);

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" in UTC, always nine fraction digits, so that keys
// compare as the instants do; nothing for a text that does not parse.
[[nodiscard]] std::optional<std::string> TimeKey(std::string_view text);
// TimeKey into `key`, whose room is reused; false (and `key` unspecified) where TimeKey
// gives nothing.
[[nodiscard]] bool TimeKeyTo(std::string_view text, std::string& key);
// The key of an instant, to compare with store_time_key(column) in SQL.
[[nodiscard]] std::string TimeKeyOf(base::Time t);

// The SQL form of TimeKey: store_time_key(text) gives the key, or NULL for NULL or a text
// that does not parse. Deterministic, so it may appear in ORDER BY and WHERE clauses.
inline constexpr std::string_view kTimeKeyFunction = "store_time_key";
[[nodiscard]] base::Status RegisterTimeKeyFunction(sqlite3* handle);

}  // namespace corvane::store::detail
