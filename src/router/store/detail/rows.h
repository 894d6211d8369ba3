// Reading the columns of one row the way every record of the store reads them.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "router/store/detail/db.h"
#include "router/store/detail/store_time.h"

namespace corvane::store::detail {

// A required time; a text that does not parse is "parse <what>: <cause>".
[[nodiscard]] inline std::expected<base::Time, base::Error> RequiredTime(const Statement& s,
                                                                         int column,
                                                                         std::string_view what) {
  auto t = ParseStoreTime(s.TextView(column));
  if (!t) return std::unexpected(base::Errorf("parse %s: %w", what, t.error()));
  return t->UTC();
}

// A nullable time: NULL, "" or a text that does not parse read as absent.
[[nodiscard]] inline std::optional<base::Time> NullableTime(const Statement& s, int column) {
  auto t = ParseNullableTime(s.TextView(column), s.IsNull(column));
  if (t) return t->UTC();
  return t;
}

// A stored boolean: true only for exactly 1.
[[nodiscard]] inline bool StoredBool(const Statement& s, int column) { return s.Int(column) == 1; }

[[nodiscard]] inline int64_t BoolArg(bool b) { return b ? 1 : 0; }

}  // namespace corvane::store::detail
