// Normalisation rules shared by every section of the document.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text_list.h"

namespace corvane::config::detail {

// Leading and trailing Unicode white space removed.
void Trim(std::string& text);
// Trimmed, then Unicode lower case.
void Lower(std::string& text);

// String-list rule: every entry trimmed; nothing dropped, de-duplicated or sorted.
void TrimList(std::vector<std::string>& list);
// Domain-list rule: trimmed, every leading and trailing '.' removed, lower-cased.
void DomainList(std::vector<std::string>& list);
// The same for a shared list: kept as it is (still shared) when every entry is normal.
void DomainList(base::TextList& list);
[[nodiscard]] std::string DomainName(std::string_view text);
// DomainName as a view into `text` when lower-casing changes nothing, else nullopt.
[[nodiscard]] std::optional<std::string_view> DomainNameView(std::string_view text);
// Lower-case list rule: every entry trimmed and lower-cased.
void LowerList(std::vector<std::string>& list);
// Label rule: keys and values trimmed, nothing dropped. When two keys trim to the same
// key, the value of the key that sorts last survives.
void TrimLabels(std::map<std::string, std::string>& labels);

// Trimmed, then Unicode upper case (country codes).
void Upper(std::string& text);
// Lower-cased; `fallback` when that leaves it empty (enumerations with a default word).
void LowerOr(std::string& text, std::string_view fallback);

// Bounds of a refresh interval. `syntax` is the message for a text that is not a duration,
// with %w for the parser's error; empty passes the parser's error on alone.
struct IntervalRule {
  std::chrono::nanoseconds fallback;
  std::chrono::nanoseconds min;
  std::chrono::nanoseconds max;
  std::string_view syntax;
};
// Refresh-interval rule: trimmed; empty gives the fallback; otherwise a duration within the
// inclusive bounds, else "must be at least %s" / "must be no more than %s" with the bound.
[[nodiscard]] std::expected<std::chrono::nanoseconds, base::Error> ParseInterval(
    std::string_view text, const IntervalRule& rule);

}  // namespace corvane::config::detail
