// The ledger list, newest observation first by instant. The observed_at index gives text
// order, which is instant order between seconds (every stored text is UTC with "Z") but not
// inside one: "…:00.5Z" sorts before "…:00Z". So the index is walked in text order and each
// second's rows, which are contiguous, are re-sorted here.
#include <algorithm>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "router/store/detail/db.h"
#include "router/store/detail/store_time.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// "YYYY-MM-DDTHH:MM:SS": the whole second a stored time text falls in.
constexpr size_t kSecondPrefix = 19;

std::expected<base::Time, base::Error> ParseColumn(std::string_view text, std::string_view column) {
  auto t = detail::ParseStoreTime(text);
  if (!t) return std::unexpected(base::Errorf("parse evidence %s: %w", column, t.error()));
  return *t;
}

std::expected<EvidenceEvent, base::Error> ReadEvent(const detail::Statement& s) {
  EvidenceEvent e;
  e.id = s.Int(0);
  e.event_key = s.Text(1);
  auto created = ParseColumn(s.TextView(2), "created_at");
  if (!created) return std::unexpected(created.error());
  auto observed = ParseColumn(s.TextView(3), "observed_at");
  if (!observed) return std::unexpected(observed.error());
  auto last_seen = ParseColumn(s.TextView(4), "last_seen_at");
  if (!last_seen) return std::unexpected(last_seen.error());
  e.created_at = *created;
  e.observed_at = *observed;
  e.last_seen_at = *last_seen;
  e.source = s.Text(5);
  e.kind = s.Text(6);
  e.severity = s.Text(7);
  e.subject = s.Text(8);
  e.summary = s.Text(9);
  e.action = s.Text(10);
  e.outcome = s.Text(11);
  e.event_id = s.Text(12);
  const std::string_view fields_json = s.TextView(13);
  if (!base::TrimSpace(fields_json).empty()) {
    auto fields =
        json::Decode<std::map<std::string, std::string>>(fields_json, json::Mode::kLenient);
    if (!fields) return std::unexpected(base::Errorf("decode evidence fields: %w", fields.error()));
    e.fields = std::move(*fields);
  }
  e.raw_ref = s.Text(14);
  e.content_hash = s.Text(15);
  e.previous_hash = s.Text(16);
  e.chain_hash = s.Text(17);
  e.aggregate_hash = s.Text(18);
  e.occurrence_count = s.Int(19);
  return e;
}

void SortGroup(std::vector<EvidenceEvent>& events, size_t from) {
  std::sort(events.begin() + static_cast<ptrdiff_t>(from), events.end(),
            [](const EvidenceEvent& a, const EvidenceEvent& b) {
              if (!a.observed_at.Equal(b.observed_at)) return b.observed_at.Before(a.observed_at);
              return a.id > b.id;
            });
}

}  // namespace

Result<std::vector<EvidenceEvent>> SQLiteStore::ListEvidenceEvents(const base::Context& ctx,
                                                                   int64_t limit) {
  if (limit <= 0) limit = 100;
  if (limit > 5000) limit = 5000;
  const auto want = static_cast<size_t>(limit);

  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("list evidence events: %w", lease.error()));
  auto stmt = lease->Prepare(
      "SELECT id, event_key, created_at, observed_at, last_seen_at, source, kind, severity, "
      "subject, summary, action, outcome, event_id, fields_json, raw_ref, content_hash, "
      "previous_hash, chain_hash, aggregate_hash, occurrence_count "
      "FROM evidence_events ORDER BY observed_at DESC, id DESC");
  if (!stmt) return std::unexpected(base::Errorf("list evidence events: %w", stmt.error()));

  std::vector<EvidenceEvent> events;
  events.reserve(want);
  std::string group;  // the second of the rows from group_start on
  size_t group_start = 0;
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("iterate evidence events: %w", row.error()));
    if (!*row) break;
    const std::string_view second = stmt->TextView(3).substr(0, kSecondPrefix);
    if (second != group) {
      SortGroup(events, group_start);
      // A second that begins after the limit is reached cannot change the first rows.
      if (events.size() >= want) break;
      group.assign(second);
      group_start = events.size();
    }
    auto event = ReadEvent(*stmt);
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
  }
  SortGroup(events, group_start);
  if (events.size() > want) events.resize(want);
  return events;
}

}  // namespace corvane::store
