// The evidence ledger's records: an event to record, a stored event, and the result of
// re-verifying the whole hash chain.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::store {

// One event to record. Texts are cleaned, cut and redacted when stored; empty source,
// kind, severity and summary get defaults.
struct EvidenceInput {
  base::Time observed_at;  // zero: the batch time
  std::string source;
  std::string kind;
  std::string severity;
  std::string subject;
  std::string summary;
  std::string action;
  std::string outcome;
  std::string event_id;
  std::map<std::string, std::string> fields;
  std::string raw_ref;
};

// One stored event.
struct EvidenceEvent {
  int64_t id = 0;
  std::string event_key;
  base::Time created_at;
  base::Time observed_at;
  base::Time last_seen_at;
  std::string source;
  std::string kind;
  std::string severity;
  std::string subject;
  std::string summary;
  std::string action;
  std::string outcome;
  std::string event_id;
  std::map<std::string, std::string> fields;
  std::string raw_ref;
  std::string content_hash;
  std::string previous_hash;
  std::string chain_hash;
  std::string aggregate_hash;
  int64_t occurrence_count = 0;

  bool operator==(const EvidenceEvent&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using E = EvidenceEvent;
    return std::tuple{F("id", &E::id),
                      F("event_key", &E::event_key),
                      F("created_at", &E::created_at),
                      F("observed_at", &E::observed_at),
                      F("last_seen_at", &E::last_seen_at),
                      F("source", &E::source),
                      F("kind", &E::kind),
                      F("severity", &E::severity),
                      F("subject", &E::subject, kOmitEmpty),
                      F("summary", &E::summary),
                      F("action", &E::action, kOmitEmpty),
                      F("outcome", &E::outcome, kOmitEmpty),
                      F("event_id", &E::event_id, kOmitEmpty),
                      F("fields", &E::fields, kOmitEmpty),
                      F("raw_ref", &E::raw_ref, kOmitEmpty),
                      F("content_hash", &E::content_hash),
                      F("previous_hash", &E::previous_hash, kOmitEmpty),
                      F("chain_hash", &E::chain_hash),
                      F("aggregate_hash", &E::aggregate_hash),
                      F("occurrence_count", &E::occurrence_count)};
  }
};

// One stored value that differs from the value recomputed from the row.
struct EvidenceVerificationIssue {
  int64_t id = 0;
  std::string event_key;  // as stored
  // "content_hash", "event_key", "previous_hash", "chain_hash" or "aggregate_hash".
  std::string field;
  std::string message;   // "evidence ledger field mismatch"
  std::string expected;  // recomputed; for "previous_hash" the previous row's chain hash
  std::string actual;    // as stored

  bool operator==(const EvidenceVerificationIssue&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using I = EvidenceVerificationIssue;
    return std::tuple{F("id", &I::id, kOmitEmpty),
                      F("event_key", &I::event_key, kOmitEmpty),
                      F("field", &I::field),
                      F("message", &I::message),
                      F("expected", &I::expected, kOmitEmpty),
                      F("actual", &I::actual, kOmitEmpty)};
  }
};

// The result of walking the whole ledger in id order. The oldest row's previous hash is
// taken on trust, so a ledger whose head was pruned still verifies.
struct EvidenceVerification {
  base::Time checked_at;
  bool valid = true;  // no issue found; also for an empty ledger
  int64_t event_count = 0;
  std::string chain_head;                         // stored chain hash of the newest row
  std::string anchor_previous_hash;               // stored previous hash of the oldest row
  std::vector<EvidenceVerificationIssue> issues;  // in walking order; written [] when empty

  bool operator==(const EvidenceVerification&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using V = EvidenceVerification;
    return std::tuple{F("checked_at", &V::checked_at),
                      F("valid", &V::valid),
                      F("event_count", &V::event_count),
                      F("chain_head", &V::chain_head, kOmitEmpty),
                      F("anchor_previous_hash", &V::anchor_previous_hash, kOmitEmpty),
                      F("issues", &V::issues)};
  }
};

}  // namespace corvane::store
