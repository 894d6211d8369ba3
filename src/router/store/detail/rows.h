// Reading the columns of one row the way every record of the store reads them.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// The record type a row scanner (Statement -> expected<Record, Error>) gives.
template <typename Scan>
using ScannedRecord = typename std::invoke_result_t<Scan, const Statement&>::value_type;

// Every row of `stmt` through `scan`: a row that does not read fails as
// "<scan_context>: ...", a failing step as "<iterate_context>: ..."; never a partial list.
template <typename Scan>
[[nodiscard]] std::expected<std::vector<ScannedRecord<Scan>>, base::Error> ReadRows(
    Statement& stmt, Scan scan, std::string_view scan_context, std::string_view iterate_context) {
  std::vector<ScannedRecord<Scan>> records;
  while (true) {
    auto row = stmt.Step();
    if (!row) return std::unexpected(base::Errorf("%s: %w", iterate_context, row.error()));
    if (!*row) break;
    auto record = scan(std::as_const(stmt));
    if (!record) return std::unexpected(base::Errorf("%s: %w", scan_context, record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

// The first row of `stmt` through `scan`, nothing without a row; every failure
// "<context>: ...".
template <typename Scan>
[[nodiscard]] std::expected<std::optional<ScannedRecord<Scan>>, base::Error> ReadOne(
    Statement& stmt, Scan scan, std::string_view context) {
  auto row = stmt.Step();
  if (!row) return std::unexpected(base::Errorf("%s: %w", context, row.error()));
  if (!*row) return std::optional<ScannedRecord<Scan>>();
  auto record = scan(std::as_const(stmt));
  if (!record) return std::unexpected(base::Errorf("%s: %w", context, record.error()));
  return std::optional<ScannedRecord<Scan>>(std::move(*record));
}

}  // namespace corvane::store::detail
