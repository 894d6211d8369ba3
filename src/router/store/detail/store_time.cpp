/*
 * Turns times into the store's texts and back, and into fixed-width keys whose byte order follows
 * the instants. A key comes from one of two paths: a text already in the store's form is copied
 * and padded, any other is parsed and formatted. Both must give the same bytes for the same
 * instant, since SQL compares keys without knowing which path made them.
 */
#include "router/store/detail/store_time.h"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace corvane::store::detail {
namespace {

constexpr size_t kStoreFormKeySize = 30;

// The key of a text already in the store's own form ("YYYY-MM-DDTHH:MM:SS[.f]Z", a valid
// UTC time with at most nine fraction digits), built without parsing; false for any other
// text, which takes the parsing path.
bool KeyOfStoreForm(std::string_view t, std::array<char, kStoreFormKeySize>& key) {
  // 20 characters without a fraction, 30 with nine digits; this check also makes the fixed
  // positions read below valid.
  if (t.size() < 20 || t.size() > 30 || t.back() != 'Z') return false;
  // Gives -1 at a non-digit, which the range checks below refuse. At most nine digits are read at
  // once, and 999999999 fits an int.
  auto digits = [&t](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!base::IsAsciiDigit(t[i])) return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return false;
  }
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  const size_t end = t.size() - 1;
  // `end` is the index of the Z: 19 means no fraction, and 20 means a point with no digit after
  // it, which is refused.
  if (end > 19 && (t[19] != '.' || end == 20 || digits(20, end - 20) < 0)) return false;
  std::memcpy(key.data(), t.data(), 19);
  key[19] = '.';
  char* fraction = key.data() + 20;
  if (end > 19) {
    std::memcpy(fraction, t.data() + 20, end - 20);
    fraction += end - 20;
  }
  // Fills up to position 28 with zeros, so ".5" becomes ".500000000". Unpadded, "00Z" would sort
  // after "00.5Z", because 'Z' is greater than '.'.
  std::memset(fraction, '0', static_cast<size_t>(key.data() + 29 - fraction));
  key[29] = 'Z';
  return true;
}

// `text` with the fraction of its seconds cut to nine digits.
std::string CutFraction(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::string(text);
  size_t end = dot + 1;
  while (end < text.size() && base::IsAsciiDigit(text[end])) ++end;
  if (end - dot - 1 <= 9) return std::string(text);
  // Keeps the point and nine digits, then appends what followed the fraction, so an offset
  // survives: "00.1234567891+02:00" becomes "00.123456789+02:00".
  std::string cut(text.substr(0, dot + 10));
  cut.append(text.substr(end));
  return cut;
}

void TimeKeySQL(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* text = sqlite3_value_text(argv[0]);
  if (text == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  // The byte count is read after sqlite3_value_text, which may convert the value and change its
  // length.
  const std::string_view t(reinterpret_cast<const char*>(text),
                           static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  // Pruning takes the key of every row: the store's own form needs no allocation.
  std::array<char, kStoreFormKeySize> buf;
  if (KeyOfStoreForm(t, buf)) {
    sqlite3_result_text64(context, buf.data(), buf.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return;
  }
  const auto key = TimeKey(t);
  if (!key) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_text64(context, key->data(), key->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::string FormatStoreTime(base::Time t) { return base::FormatRFC3339Nano(t.UTC()); }

std::expected<base::Time, base::Error> ParseStoreTime(std::string_view text) {
  return base::ParseRFC3339(CutFraction(text));
}

std::optional<std::string> FormatOptionalTime(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  return FormatStoreTime(*t);
}

std::expected<std::optional<base::Time>, base::Error> ParseOptionalTime(std::string_view text,
                                                                        bool is_null) {
  if (is_null || base::TrimSpace(text).empty()) return std::optional<base::Time>();
  auto t = ParseStoreTime(text);
  if (!t) return std::unexpected(t.error());
  return std::optional<base::Time>(*t);
}

std::optional<base::Time> ParseNullableTime(std::string_view text, bool is_null) {
  if (is_null || text.empty()) return std::nullopt;
  auto t = ParseStoreTime(text);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::string> TimeKey(std::string_view text) {
  std::string key;
  if (!TimeKeyTo(text, key)) return std::nullopt;
  return key;
}

bool TimeKeyTo(std::string_view text, std::string& key) {
  std::array<char, kStoreFormKeySize> fast;
  if (KeyOfStoreForm(text, fast)) {
    key.assign(fast.data(), fast.size());
    return true;
  }
  // Reached by a text with an offset, for example: "2024-05-01T14:00:00+02:00" gives the key
  // "2024-05-01T12:00:00.000000000Z".
  auto t = ParseStoreTime(text);
  if (!t) return false;
  key = TimeKeyOf(*t);
  return true;
}

std::string TimeKeyOf(base::Time t) {
  const base::Time::Civil c = t.UTC().ToCivil();
  char buf[48];
  // The widths match the layout KeyOfStoreForm builds. Keys order correctly for years 0 to 9999; a
  // fifth year digit would shift the rest.
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%09dZ",
                              static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute,
                              c.second, c.nanosecond);
  return std::string(buf, static_cast<size_t>(n));
}

base::Status RegisterTimeKeyFunction(sqlite3* handle) {
  // Deterministic holds because the key depends on the argument alone. The string supplies the
  // terminating zero SQLite needs.
  const int rc = sqlite3_create_function_v2(handle, std::string(kTimeKeyFunction).c_str(), 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                            nullptr, &TimeKeySQL, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(base::Error(sqlite3_errmsg(handle)));
  return {};
}

}  // namespace corvane::store::detail
