// memory/: the large work of the router (whole configurations posted, the single-object
// changes, snapshots, refreshes and rollbacks of the stored document, answers that grow
// with it or are derived from all of it, and the reconcile), what each kind takes at its
// peak, and its hold on the daemon's memory budget. The estimates are
// measurements of the Release daemon (glibc's allocator), large_work.cpp says how.
#pragma once

#include <cstdint>
#include <memory>

#include "host/memory/budget.h"

namespace corvane::service {

class ConfigViews;  // core/config_views.h

enum class LargeWork : uint8_t {
  kValidate,             // a posted configuration validated
  kPlan,                 // a posted configuration planned against the stored one
  kApply,                // a posted configuration applied and stored
  kRestore,              // an exported or posted configuration previewed, or applied and stored
  kConfigExport,         // the stored configuration exported, redacted, with a checksum
  kDiagnosticsBundle,    // the diagnostics bundle, which carries the configuration
  kSnapshotList,         // the snapshots, each one's document decoded to verify it
  kDocumentListing,      // a listing that grows with the document (devices, interfaces)
  kShieldRefresh,        // the DNS shield's feeds refreshed and committed
  kIPReputationRefresh,  // the IP reputation feeds refreshed and committed
  kRuleSourceRefresh,    // the intrusion rule sources downloaded, unpacked and committed
  kRollback,             // a snapshot put in force
  kPendingRollback,      // the pending apply's snapshot put in force, the pending record undone
  kReconcile,            // the stored configuration put on the host again at start-up
  kConfigEdit,           // one object changed in the stored configuration, planned and applied
  kConfirm,              // the pending apply confirmed: its record loaded and made final
  kSnapshotCreate,       // the stored configuration kept as a snapshot
  kSnapshotDelete,       // a snapshot deleted, the stored record checked first
  kMeshPolicyReview,     // a mesh policy put into the stored configuration and planned
  kMeshPolicyApply,      // a reviewed mesh policy applied and stored
  kAliasRefresh,         // the firewall's dynamic aliases refreshed and committed
  kDynamicDNSRefresh,    // the dynamic DNS providers updated from the stored configuration
  kDocumentView,         // a view derived from the whole document (analysis, report, status)
  kIntegrityRun,         // a network integrity run, which loads the stored record first
};

// The bytes `work` takes at its peak beyond what the daemon holds at rest, with a posted
// body of `body_bytes` and a stored document of `document_bytes` (as the store keeps it).
// For a rollback the body is the snapshot's document it puts in force, as the store keeps it.
[[nodiscard]] uint64_t LargeWorkBytes(LargeWork work, uint64_t body_bytes, uint64_t document_bytes);

// Whether `work` puts the host right (the rollbacks, the start-up reconcile): such work is
// never refused for what the daemon holds at rest; when it cannot fit even alone it runs all
// the same, alone. A request of it (the operator's rollbacks) is still refused when its
// estimate could never fit, since its client can be told; the watchdog's and the start-up's
// have nobody to tell and run.
[[nodiscard]] bool LargeWorkMustRun(LargeWork work);

// What a piece of large work holds of the budget until it goes; null when the service has
// no budget.
using MemoryHold = std::unique_ptr<memory::Budget::Claim>;

// Whether `work` is a request that reads the views of the record in force, which are built
// on first use and kept with it (core/config_views.h): the document views and listings, the
// export and the diagnostics bundle. Once a request of its route has been answered from the
// kept views, the next one builds nothing of them.
[[nodiscard]] bool LargeWorkReadsViews(LargeWork work);
// The bytes such work takes at its peak when the views it reads are built already: what
// its answer costs, with a stored document of `document_bytes`. LargeWorkBytes for other
// work.
[[nodiscard]] uint64_t LargeWorkBuiltBytes(LargeWork work, uint64_t document_bytes);

// The estimate of a request that reads the views (LargeWorkReadsViews): `built` when it
// counted on the views its route reads being built already.
struct ViewWorkEstimate {
  uint64_t bytes = 0;
  bool built = false;
};

// What a request that reads the views holds while its handler runs: what building them
// again takes, when they went after its admission counted on them (null otherwise), and the
// views it is about to read, to note as having served its route once it has answered (null
// when the store failed).
struct ViewWork {
  MemoryHold rebuild;
  std::shared_ptr<const ConfigViews> views;
};

}  // namespace corvane::service
