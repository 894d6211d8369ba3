#include "router/service/memory/large_work.h"
#include "router/service/core/config_reads.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "router/service/core/config_in_force.h"
#include "router/service/core/config_views.h"
#include "router/service/core/core.h"
#include "router/service/detail/common.h"
#include "router/service/memory/memory.h"
#include "router/store/config_store.h"

namespace corvane::service {
namespace {

// The peak of one piece of work beyond the daemon at rest: per byte of the posted body and
// of the stored document, and a part that grows with neither. Measured on the Release
// daemon (glibc's allocator) in dry-run mode, one request at a time, as the growth of its
// peak resident set (VmHWM, reset through /proc/<pid>/clear_refs before each) over its
// resident set just before (scripts/memory-bench): with the large document of the
// benchmarks (7.9 MiB of compact JSON, 11.1 MiB as the store keeps it, indented: 256 LAN
// networks, 2,000 leases, 5,000 rules, 50,000 alias values, 200,000 blocked domains) posted
// beside the default document stored and beside itself stored, and with one of 22.9 MiB
// (more blocked domains) posted and stored. A body is counted as posted (compact); the
// document as the store keeps it, which is what the estimate is given. And on the route
// walk of the daemon as it ships ("walk" below: LargeWorkRoutes in
// cmd/corvane/large_work_routes_test.cpp), every route once on one daemon with the large
// document and a linked mesh gateway stored, after the routes before it; the test holds
// each route's peak within its estimate, and each kind's estimate within twice the peak of
// its route nearest it. The comments give the measured bytes per byte; the factors are the
// largest of them with a tenth more, for the heaps of work that runs in parallel.
struct Factors {
  double per_body_byte;
  double per_document_byte;
  uint64_t fixed;
  // The body's part and the document's are not held at once: the larger counts.
  bool larger_part = false;
};

Factors FactorsOf(LargeWork work) {
  switch (work) {
    case LargeWork::kValidate:  // 2.8 (7.9 MiB), 2.6 (22.9 MiB)
      return {3.1, 0, 0};
    case LargeWork::kPlan:
      // 3.6 and 3.2 beside the default, the dnsmasq text's block lines made from the names as
      // the answer is sent; beside itself stored, 0.2 more per byte of the stored document.
      return {4.0, 0.3, 0};
    case LargeWork::kApply:
      // 5.8 and 4.7 beside the default, the same beside itself stored; 5.9 on the walk, the
      // stored document's part counted apart.
      return {6.4, 0.3, 0};
    case LargeWork::kRestore:
      // The preview 4.3 and 3.5 beside the default (its answer holds the redacted document and
      // the plan, which leaves the block list out), 4.1 and 3.4 beside itself stored; the
      // apply 5.8 and 4.6 beside the default, 5.5 and 4.7 beside itself; 4.9 on the walk.
      return {6.4, 0.3, 0};
    case LargeWork::kConfigExport:
      // The first time per stored record 0.8 (7.9 MiB) and 1.1 (22.9 MiB), the text it keeps
      // with the record and its writer's last growth; nothing after.
      return {0, 1.2, 0};
    case LargeWork::kDiagnosticsBundle:
      // The first time per stored record 1.8 (7.9 MiB) and 2.3 (22.9 MiB), the report's first
      // observation of the document most of it; 0.3 after.
      return {0, 2.6, 0};
    case LargeWork::kSnapshotList:
      // Each snapshot whose seal is not this version's (a plain row, one sealed before an
      // upgrade) decoded and checked, one at a time: 3.9 to 4.0 on the walk, its two
      // snapshots so; 0.04 when every one is sealed.
      return {0, 4.5, 0};
    case LargeWork::kDocumentListing:
      // The first time per stored record: the identities 0.55 (0.15 to 0.35 after), the
      // devices 0.25, the mesh inventory 0.15; the interfaces, which join every network to
      // the host's, 0.1.
      return {0, 0.7, 0};
    case LargeWork::kShieldRefresh:
      // Feeds of 200,000 domains, the managed list one shared list of them: 29 MiB from the
      // default document, 32 MiB with the 7 MiB document they leave, 68 MiB with the large
      // document (11.1 MiB).
      return {0, 5.2, 16 * detail::kMiB};
    case LargeWork::kIPReputationRefresh:
      // 2.2 to 3.0 on the walk, without feeds (2.9 before the snapshots in pieces); the
      // fixed part for the feeds, 1 MiB each at most.
      return {0, 3.3, 16 * detail::kMiB};
    case LargeWork::kRuleSourceRefresh:
      // 2.0 to 3.0 on the walk, without sources (2.9 before the snapshots in pieces). A
      // source's archive is downloaded and unpacked in memory, up to 128 MiB each; the fixed
      // part stands for a public rule set of tens of MiB unpacked (not measured here: the
      // daemon downloads only from public addresses).
      return {0, 3.3, 64 * detail::kMiB};
    case LargeWork::kRollback:
      // The body is the snapshot's document as the store keeps it. After a start, to a
      // snapshot of the document beside the default stored: 46 MiB (11.1 MiB indented) and
      // 111 MiB (30.2 MiB), 3.4 per byte and 8.4 MiB: the snapshot's document and its plan
      // beside the store's write, which takes the document over. From the document stored to
      // the default: 25 and 63 MiB, 2.0 per byte and 3 MiB; from the document to itself the
      // snapshot's part alone, 46 and 109 MiB. Right after an apply, two thirds of that; the
      // pending one below. On the walk, from the document to itself: 33 to 46 MiB.
      return {3.7, 2.2, 9 * detail::kMiB, true};
    case LargeWork::kPendingRollback:
      // 57 MiB with the large document pending over itself (2.6 per byte of both; the walk
      // 56 to 58): the pending record and the snapshot's document both decoded, the
      // snapshot's stored again and the pending one kept as a snapshot; the parts of a
      // rollback, added.
      return {3.7, 2.2, 9 * detail::kMiB};
    case LargeWork::kReconcile:
      // 3.9 and 3.7 (7.9 and 22.9 MiB of compact JSON) for the whole start-up, the store's
      // one decode and the tasks' first passes with it: the start's peak over the resident
      // set with the default document.
      return {0, 4.3, 0};
    // The rest with a mesh gateway linked too, each just after a start and after other work.
    case LargeWork::kConfigEdit:
      // Every single-object change: 3.7 to 3.9 the first after a start (DNS hosts, leases,
      // identities and their removal, routes, probes, failover, load balancing, the interface
      // assignment), its peak in the store's write of the changed document beside the plan;
      // the start gave back the blocks SQLite kept for documents, which the write takes
      // afresh. 3.4 to 4.1 on the walk.
      return {0, 4.4, 0};
    case LargeWork::kConfirm:
      // 5.1 to 5.3 with the large document pending (the walk): the record decoded and
      // written again as confirmed; 0.5 with nothing pending, the stored record loaded.
      return {0, 5.9, 0};
    case LargeWork::kSnapshotCreate:
      // The new pieces written, the shared ones only hashed: 1.3 just after a start, 1.2
      // to 1.43 on the walk, right after an apply (2.0 to 5.4 while each snapshot stored
      // the whole document).
      return {0, 1.6, 0};
    case LargeWork::kSnapshotDelete:  // 0.5 just after a start, 0.28 to 0.38 on the walk
      return {0, 0.6, 0};
    case LargeWork::kMeshPolicyReview:
      // 2.5 just after a start, 3.0 to 3.1 on the walk: the plan it answers leaves the block
      // list out (5.6 and 4.8 to 6.2 while the plan held the dnsmasq text's block lines).
      return {0, 3.4, 0};
    case LargeWork::kMeshPolicyApply:  // 3.6 to 3.8 just after a start, 2.3 to 3.2 on the walk
      return {0, 4.2, 0};
    case LargeWork::kAliasRefresh:
      // With one alias read from a table file: 5.3 just after a start, 4.9 to 5.2 on the
      // walk; 2.3 with nothing to read.
      return {0, 5.9, 0};
    case LargeWork::kDynamicDNSRefresh:
      // With one provider, its update failing (no network), the statuses stored: 4.3 just
      // after a start (4.4 when first measured, 5.6 then after other work, which no walk
      // measures now: its providers are on the internet); 1.9 with none.
      return {0, 6.2, 0};
    case LargeWork::kDocumentView:
      // The first time per stored record: the observation of the document behind the report,
      // the alerts, notifications, envelopes and world facts 1.8 (the report, the marking of
      // notifications as read; the report 2.3 with 22.9 MiB), the mesh gateway's status 0.9,
      // the firewall analysis 1.0; a WireGuard client's profile 0.4. Now 1.1 for the report
      // and the marking as read just after a start; on the walk the firewall analysis 1.7,
      // the marking as read 2.25 to 2.75 (the most with two cores taken by other work).
      return {0, 3.1, 0};
    case LargeWork::kIntegrityRun:  // 0.4, its probes failing (no network): the record loaded
      return {0, 0.5, 0};
  }
  return {0, 0, 0};
}

}  // namespace

uint64_t LargeWorkBytes(LargeWork work, uint64_t body_bytes, uint64_t document_bytes) {
  const Factors f = FactorsOf(work);
  // The shield's feeds replace its managed list with up to 200,000 domains, some 6 MiB of
  // the document, whatever it held before.
  if (work == LargeWork::kShieldRefresh)
    document_bytes = std::max(document_bytes, 6 * detail::kMiB);
  const double body = f.per_body_byte * static_cast<double>(body_bytes);
  const double document = f.per_document_byte * static_cast<double>(document_bytes);
  const double parts = f.larger_part ? std::max(body, document) : body + document;
  return static_cast<uint64_t>(std::ceil(parts + static_cast<double>(f.fixed)));
}

bool LargeWorkReadsViews(LargeWork work) {
  switch (work) {
    case LargeWork::kConfigExport:
    case LargeWork::kDiagnosticsBundle:
    case LargeWork::kDocumentListing:
    case LargeWork::kDocumentView:
      return true;
    default:
      return false;
  }
}

uint64_t LargeWorkBuiltBytes(LargeWork work, uint64_t document_bytes) {
  // Each route asked again on the views its first request built, measured by the heap's
  // peak (the route walk's test, LargeWorkRoutes): with the large document and a linked mesh
  // gateway (11.1 MiB as the store keeps it), per byte of it; the largest with a tenth more.
  // What remains is the answer and what the route reads of the host each time.
  double per_document_byte = 0;
  switch (work) {
    case LargeWork::kConfigExport:  // nothing: the answer is sent from the text the views keep
      per_document_byte = 0;
      break;
    case LargeWork::kDiagnosticsBundle:  // 0.43: the report, the host's sections, the answer
      per_document_byte = 0.5;
      break;
    case LargeWork::kDocumentListing:  // the identities 0.18, the devices 0.09, the inventory 0.05
      per_document_byte = 0.2;
      break;
    case LargeWork::kDocumentView:
      // 0.16 to 0.17 the report and what is drawn from it (the alerts, notifications,
      // envelopes, facts and the live export); the events, the mesh status and the firewall
      // analysis 0.05 at most
      per_document_byte = 0.2;
      break;
    default:
      return LargeWorkBytes(work, 0, document_bytes);
  }
  return static_cast<uint64_t>(std::ceil(per_document_byte * static_cast<double>(document_bytes)));
}

bool LargeWorkMustRun(LargeWork work) {
  return work == LargeWork::kRollback || work == LargeWork::kPendingRollback ||
         work == LargeWork::kReconcile;
}

Memory::Memory(Core& core, memory::Budget* budget)
    : core_(core),
      reads_(core.ConfigReads()),
      store_(core.Store()),
      deps_(core.Dependencies()),
      config_in_force_(&core.InForce()),
      memory_budget_(budget) {}

std::expected<uint64_t, base::Error> Memory::StoredDocumentBytes(const base::Context& ctx) const {
  return store_.ConfigDocumentBytes(ctx);
}

std::expected<uint64_t, base::Error> Memory::LargeWorkEstimate(const base::Context& ctx,
                                                               LargeWork work) const {
  // A rollback's posted body is only its reason: what it handles is the snapshot's document.
  if (work == LargeWork::kPendingRollback) return RollbackEstimate(ctx, "");
  auto document = StoredDocumentBytes(ctx);
  if (!document) return std::unexpected(document.error());
  return LargeWorkBytes(work, 0, *document);
}

std::expected<uint64_t, base::Error> Memory::RollbackEstimate(const base::Context& ctx,
                                                              std::string_view snapshot_id) const {
  auto snapshot = store_.SnapshotDocumentBytes(ctx, snapshot_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto document = StoredDocumentBytes(ctx);
  if (!document) return std::unexpected(document.error());
  return LargeWorkBytes(
      base::TrimSpace(snapshot_id).empty() ? LargeWork::kPendingRollback : LargeWork::kRollback,
      *snapshot, *document);
}

std::expected<MemoryHold, base::Error> Memory::HoldMemory(const base::Context& ctx,
                                                          LargeWork work) const {
  return HoldMemory(
      ctx, work, LargeWorkMustRun(work) ? memory::Urgency::kMustRun : memory::Urgency::kMayRefuse);
}

std::expected<MemoryHold, base::Error> Memory::HoldMemory(const base::Context& ctx, LargeWork work,
                                                          memory::Urgency urgency) const {
  if (memory_budget_ == nullptr) return nullptr;
  auto bytes = LargeWorkEstimate(ctx, work);
  if (!bytes) return std::unexpected(bytes.error());
  return memory_budget_->Acquire(ctx, *bytes, urgency);
}

std::shared_ptr<const ConfigViews> Memory::KeptConfigViews(const base::Context& ctx) const {
  auto mark = store_.CurrentConfigWriteMark(ctx);
  if (!mark) return nullptr;
  return config_in_force_->KeptViews(*mark);
}

std::expected<ViewWorkEstimate, base::Error> Memory::EstimateViewWork(
    const base::Context& ctx, LargeWork work, uint64_t body_bytes, std::string_view route) const {
  auto document = StoredDocumentBytes(ctx);
  if (!document) return std::unexpected(document.error());
  const std::shared_ptr<const ConfigViews> kept = KeptConfigViews(ctx);
  if (LargeWorkReadsViews(work) && kept && kept->Served(route)) {
    return ViewWorkEstimate{.bytes = LargeWorkBuiltBytes(work, *document), .built = true};
  }
  return ViewWorkEstimate{.bytes = LargeWorkBytes(work, body_bytes, *document), .built = false};
}

std::expected<ViewWork, memory::Refusal> Memory::BeginViewWork(const base::Context& ctx,
                                                               LargeWork work,
                                                               std::string_view route,
                                                               bool counted_built) const {
  std::shared_ptr<const ConfigViews> kept = KeptConfigViews(ctx);
  ViewWork run;
  if (counted_built && memory_budget_ != nullptr && !(kept && kept->Served(route))) {
    // Without the document's size (the store failed) nothing more is held: the handler
    // meets the failure.
    auto document = StoredDocumentBytes(ctx);
    const uint64_t whole = document ? LargeWorkBytes(work, 0, *document) : 0;
    const uint64_t counted = document ? LargeWorkBuiltBytes(work, *document) : 0;
    if (whole > counted) {
      auto more = memory_budget_->AdmitNow(whole - counted);
      if (!more) return std::unexpected(more.error());
      run.rebuild = std::move(*more);
    }
  }
  // The views the handler is about to read: those kept, else the record's, read now as the
  // handler would read it first thing.
  if (!kept) {
    auto read = reads_.ConfigViewsInForce(ctx);
    if (read) kept = std::move(*read);
  }
  run.views = std::move(kept);
  return run;
}

void Memory::NoteViewWorkServed(const base::Context& ctx, const ViewWork& run,
                                std::string_view route) const {
  // Still the kept views, they are what the handler read (none kept is ever kept again);
  // otherwise the record was written or the views dropped meanwhile, and the ones kept now
  // may not hold what the route builds.
  if (run.views == nullptr || KeptConfigViews(ctx) != run.views) return;
  run.views->NoteServed(route);
}

}  // namespace corvane::service
