/*
 * Turns the cleaned texts of an event into the digests stored with its row. The content hash
 * covers a JSON payload, the event key covers the content hash, and the chain and aggregate hashes
 * cover both, so they have to be computed in that order. Nothing here keeps state: equal texts
 * give equal digests.
 */
#include "router/store/evidence_hash.h"

#include <array>
#include <initializer_list>

#include "base/json/writer.h"
#include "router/store/detail/digest.h"

namespace corvane::store {
namespace {

using detail::HexSHA256;

// An empty part keeps its separator, so {"", "k", "c"} joined by line feeds is "\nk\nc" and no
// part shifts into another's place.
std::string Joined(std::initializer_list<std::string_view> parts, char separator) {
  std::string joined;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined.push_back(separator);
    joined.append(part);
    first = false;
  }
  return joined;
}

}  // namespace

std::string EncodeEvidenceFields(const std::map<std::string, std::string>& fields) {
  json::Writer w(json::Format::kCompact);
  w.BeginObject();
  for (const auto& [key, value] : fields) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  return w.Take();
}

std::string EvidenceContentPayload(const EvidenceContent& c) {
  json::Writer w(json::Format::kCompact);
  auto member = [&w](std::string_view key, std::string_view value, bool always) {
    // An empty optional member leaves no trace in the payload; a required one is written as "".
    // Changing either would change the content hash of stored rows.
    if (!always && value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  w.BeginObject();
  member("source", c.source, true);
  member("kind", c.kind, true);
  member("severity", c.severity, true);
  member("subject", c.subject, false);
  member("summary", c.summary, true);
  member("action", c.action, false);
  member("outcome", c.outcome, false);
  member("event_id", c.event_id, false);
  // The field map enters as one string, so its JSON is escaped a second time.
  member("fields_json", c.fields_json, true);
  member("raw_ref", c.raw_ref, false);
  w.EndObject();
  return w.Take();
}

std::string EvidenceContentHash(const EvidenceContent& content) {
  return "sha256:" + HexSHA256(EvidenceContentPayload(content));
}

std::string EvidenceEventKey(std::string_view source, std::string_view kind,
                             std::string_view event_id, std::string_view content_hash) {
  std::string key;
  key.append(source).append(":").append(kind).append(":");
  // Cleaned text holds no NUL, so "ab", "c" and "a", "bc" do not join to the same bytes.
  key.append(HexSHA256(Joined({source, kind, event_id, content_hash}, '\0')));
  return key;
}

std::string EvidenceChainHash(std::string_view previous_hash, std::string_view event_key,
                              std::string_view content_hash) {
  return "sha256:" + HexSHA256(Joined({previous_hash, event_key, content_hash}, '\n'));
}

std::string EvidenceAggregateHash(std::string_view event_key, std::string_view content_hash,
                                  std::string_view created_at, std::string_view observed_at,
                                  std::string_view last_seen_at, int64_t occurrence_count) {
  const std::string count = std::to_string(occurrence_count);
  return "sha256:" +
         HexSHA256(
             Joined({event_key, content_hash, created_at, observed_at, last_seen_at, count}, '\n'));
}

}  // namespace corvane::store
