// The evidence ledger in the daemon's database, from the control tool: a flush of the
// router's current observations into the ledger, and the ledger's re-verification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "router/maintenance/paths.h"
#include "router/store/evidence.h"

namespace corvane::maintenance {

inline constexpr std::string_view kEvidenceFlushSchema = "vantel-router/evidence-flush/v1";

// What one flush did.
struct EvidenceFlushReport {
  int64_t candidate_count = 0;  // evidence events handed to the ledger
  std::string data_path;        // the path as given
  std::string durable_path;     // the same: the ledger lives in that database
  int64_t event_count = 0;      // ledger events listed afterwards, at most the limit
  base::Time flushed_at;        // UTC
  std::string schema = std::string(kEvidenceFlushSchema);

  bool operator==(const EvidenceFlushReport&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = EvidenceFlushReport;
    return std::tuple{F("candidate_count", &R::candidate_count), F("data_path", &R::data_path),
                      F("durable_path", &R::durable_path),       F("event_count", &R::event_count),
                      F("flushed_at", &R::flushed_at),           F("schema", &R::schema)};
  }
};

// Opens the store at `data_path` as the daemon does (a missing database is created), runs
// one evidence harvest with `limit` (0 or less: 1000, at most 5000) through a service whose
// only reader set here is the kernel log through journalctl (every other reader is the
// service's default), then lists the ledger with the same limit (0 or less: 100, at most
// 5000). The store is closed on every path. Errors: opening, the harvest and the listing.
[[nodiscard]] Result<EvidenceFlushReport> FlushEvidence(const base::Context& ctx,
                                                        std::string_view data_path, int64_t limit);

// Opens the store at `data_path` as the daemon does (a missing database is created empty,
// and then verifies as an empty, valid ledger), walks the whole ledger and closes the store
// on every path. A ledger that does not verify is a result with `valid` false, not an
// error; errors are those of opening and reading.
[[nodiscard]] Result<store::EvidenceVerification> VerifyEvidenceLedger(const base::Context& ctx,
                                                                       std::string_view data_path);

}  // namespace corvane::maintenance
