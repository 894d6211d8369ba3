// The text rules of the query log reader: splitting fields, cleaning values, names and
// clients, and the syslog time stamp. Shared by the reader's units only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "base/time.h"

namespace corvane::dnsmasq::detail {

[[nodiscard]] inline bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first N white-space separated fields of `text` into `out`; their number, at most N.
// ASCII is split here; a text with other characters among those fields goes to
// base::Fields, which knows every Unicode space.
template <size_t N>
size_t SplitFields(std::string_view text, std::array<std::string_view, N>& out) {
  size_t n = 0;
  for (size_t i = 0; i < text.size() && n < N;) {
    while (i < text.size() && IsAsciiSpace(text[i])) ++i;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && !IsAsciiSpace(text[i])) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) {
        const std::vector<std::string_view> fields = base::Fields(text);
        std::copy_n(fields.begin(), std::min(fields.size(), N), out.begin());
        return std::min(fields.size(), N);
      }
      ++i;
    }
    out[n++] = text.substr(start, i - start);
  }
  return n;
}

[[nodiscard]] inline bool AllDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, base::IsAsciiDigit);
}

// `text` trimmed, control characters (U+0000 to U+001F, U+007F to U+009F) removed, runs
// of white space as one space, cut to `max` code points (0 or less: nothing), into `out`.
void CleanTextInto(std::string_view text, int64_t max, std::string& out);
// The same, after joining the fields of `text` with single spaces.
void CleanFieldsInto(std::string_view text, int64_t max, std::string& out);

// Lower case, without surrounding white space and dots, into `out`; empty when nothing is
// left, when longer than 253 characters, or holding a control character, white space, '/'
// or '\'. Applied to its own result it changes nothing.
void SanitizeName(std::string_view raw, std::string& out);

// The client's address without surrounding brackets, or nothing when it does not parse.
[[nodiscard]] std::optional<netaddr::Addr> ParseClient(std::string_view raw);

// The classic syslog stamp at the start of `line` ("Jun 10 12:00:01", the month in any
// case) in the reference's year and zone, in UTC; the reference in UTC when there is none.
[[nodiscard]] base::Time ParseSyslogTime(std::string_view line, base::Time reference);

}  // namespace corvane::dnsmasq::detail
