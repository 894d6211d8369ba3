// The evidence ledger's hash rules over a row's stored texts: the one implementation that
// both the append and the verification use. A hash is "sha256:" and 64 lower-case hex
// digits. Pure; any number of threads may call these at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvane::store {

// The hashed texts of one event, already cleaned (as stored).
struct EvidenceContent {
  std::string_view source;
  std::string_view kind;
  std::string_view severity;
  std::string_view subject;
  std::string_view summary;
  std::string_view action;
  std::string_view outcome;
  std::string_view event_id;
  std::string_view fields_json;
  std::string_view raw_ref;
};

// Compact JSON of a field map, keys in byte order; "{}" when empty. The text stored in
// fields_json.
[[nodiscard]] std::string EncodeEvidenceFields(const std::map<std::string, std::string>& fields);

// The compact JSON object that the content hash covers: source, kind, severity, subject
// (when set), summary, action, outcome, event_id (each when set), fields_json (as a string)
// and raw_ref (when set), in that order.
[[nodiscard]] std::string EvidenceContentPayload(const EvidenceContent& content);
[[nodiscard]] std::string EvidenceContentHash(const EvidenceContent& content);

// "<source>:<kind>:" and the hex SHA-256 of source, kind, event id and content hash joined
// by NUL bytes.
[[nodiscard]] std::string EvidenceEventKey(std::string_view source, std::string_view kind,
                                           std::string_view event_id,
                                           std::string_view content_hash);

// SHA-256 of the previous chain hash ("" before the first row), the event key and the
// content hash joined by line feeds.
[[nodiscard]] std::string EvidenceChainHash(std::string_view previous_hash,
                                            std::string_view event_key,
                                            std::string_view content_hash);

// SHA-256 of event key, content hash, the created, observed and last-seen time texts as
// stored and the occurrence count in decimal, joined by line feeds.
[[nodiscard]] std::string EvidenceAggregateHash(
    std::string_view event_key, std::string_view content_hash, std::string_view created_at,
    std::string_view observed_at, std::string_view last_seen_at, int64_t occurrence_count);

}  // namespace corvane::store
