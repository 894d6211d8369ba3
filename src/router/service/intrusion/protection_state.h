// The intrusion protection loop's own state and the pure steps of one pass: which alerts
// are new, the blocks they ask for, which blocks have expired, and the texts the loop
// writes. The loop's task owns the state alone; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "router/protection/gate.h"
#include "router/store/records.h"

namespace corvane::intrusion {
struct Alert;
}  // namespace corvane::intrusion

namespace corvane::service {

class IntrusionGate;

// Set name to its elements (prefix texts), each list sorted.
using ProtectionElements = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kIntrusionProtectionAuditAction =
    "security.intrusion.gate.update";
inline constexpr int kIntrusionProtectionAlertLimit = 200;

// One block in force: its end and the key of the alert that caused it.
struct ActiveProtectionBlock {
  base::Time expires_at;
  std::string source_ref;

  bool operator==(const ActiveProtectionBlock&) const = default;
};

struct IntrusionProtectionState {
  base::Time ignore_before;  // alerts stamped before it are never acted on; zero: none are
  base::Time last_reapply;   // when the active elements were last put back; zero: never
  // Keys of alerts that produced a block, kept while their alert is among those read last
  // or their block is in force.
  std::unordered_set<std::string> processed;
  std::map<std::string, std::map<std::string, ActiveProtectionBlock>> active;

  [[nodiscard]] bool IsProcessed(const std::string& key) const { return processed.contains(key); }
  [[nodiscard]] bool IsActive(const std::string& set, const std::string& element) const;
  // Never before `ignore_before` is set; always for an alert without a time.
  [[nodiscard]] bool IsStale(base::Time at) const;
  // Every active element.
  [[nodiscard]] ProtectionElements ActiveUpdates() const;
  // The active elements whose expiry is not after `at`.
  [[nodiscard]] ProtectionElements Expired(base::Time at) const;
  [[nodiscard]] size_t ActiveCount() const;
  // Drops `elements` from `active`, and a set left empty.
  void Remove(const ProtectionElements& elements);
  // Keeps only the processed keys in `window` or behind an active block.
  void PruneProcessed(const std::unordered_set<std::string>& window);
};

// What a pass changed in the sets: new elements, blocks past their expiry, and blocks
// lifted before it because the gate's classifier refuses them now.
struct IntrusionProtectionPass {
  size_t added = 0;
  size_t expired = 0;
  size_t lifted = 0;
};

// The state put back at start; `error` when a read or the sets' update failed. Blocks read
// from the store stay in the state when only the update failed (the firewall table may not
// exist yet), to be added again by the first pass that can.
struct IntrusionProtectionRestore {
  IntrusionProtectionState state;
  size_t restored = 0;
  std::optional<base::Error> error;
};

// What one pass plans to add.
struct IntrusionProtectionPlan {
  ProtectionElements updates;          // new elements, each list sorted
  std::vector<std::string> processed;  // keys of the alerts that gave a new element, in order
  std::map<std::string, std::map<std::string, ActiveProtectionBlock>> active;  // the new blocks
  std::vector<store::ProtectionBlockRecord> records;  // one per new element, in the order found
};

// The protection policy the loop gives the protection gate; the confidence floor follows the
// configured minimum severity (normalised).
[[nodiscard]] protection::Policy IntrusionProtectionPolicy(int64_t minimum_severity);

// Judges each alert (newest first, as read) through `gate` and the protection gate. An
// alert whose key is empty or processed, or that is stale, is skipped; an element already
// active or planned in this pass is not added again, and its alert is not marked processed.
[[nodiscard]] IntrusionProtectionPlan PlanIntrusionProtection(
    const std::vector<intrusion::Alert>& alerts, const IntrusionProtectionState& state,
    base::Time now, const IntrusionGate& gate);

// The alert's id trimmed; without one its time, signature id, signature and addresses with
// ports joined by "|".
[[nodiscard]] std::string IntrusionAlertKey(const intrusion::Alert& alert);

// The firewall's words for an element already in the set (also nft's refusal of an element
// overlapping one the set holds, which that one covers) and for one not in it.
[[nodiscard]] bool IsExistingProtectionElementError(const base::Error& err);
[[nodiscard]] bool IsMissingProtectionElementError(const base::Error& err);

// "intrusion protection gate added 2 and expired 1 dynamic firewall block(s)", ...
[[nodiscard]] std::string IntrusionProtectionGateAuditSummary(size_t added, size_t expired);
// "intrusion protection gate lifted 1 dynamic firewall block(s) that cover a protected
// address": the summary of the blocks a pass lifted before their expiry.
[[nodiscard]] std::string IntrusionProtectionGateLiftedAuditSummary(size_t lifted);

[[nodiscard]] std::vector<std::string> ProtectionBlockRecordsToSourceRefs(
    const std::vector<store::ProtectionBlockRecord>& records);
// The records with a set name and an element, grouped by set, each list sorted.
[[nodiscard]] ProtectionElements ProtectionBlockRecordsToUpdates(
    const std::vector<store::ProtectionBlockRecord>& records);
[[nodiscard]] size_t CountElements(const ProtectionElements& elements);

}  // namespace corvane::service
