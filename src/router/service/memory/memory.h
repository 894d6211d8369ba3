// The memory area: what large work takes of the daemon's memory budget, held while it runs
// (the estimates themselves are memory/large_work.h's). Without a budget nothing waits and
// nothing is held.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "router/service/memory/large_work.h"

namespace corvane::store {
class ConfigStore;
}  // namespace corvane::store
namespace corvane::compile {
struct ApplyPlan;
}  // namespace corvane::compile

namespace corvane::service {

class Core;
class ConfigReads;
class ConfigInForce;
struct ServiceDependencies;

// Every operation may be called from many tasks at once; none takes a lock of the service's.
class Memory {
 public:
  // `budget` is borrowed and may be null.
  Memory(Core& core, memory::Budget* budget);
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // The size of the stored document's JSON text, without decoding it (0 when nothing is
  // stored); the store's error as it is.
  [[nodiscard]] std::expected<uint64_t, base::Error> StoredDocumentBytes(
      const base::Context& ctx) const;
  // LargeWorkBytes of `work`, which takes no body, on the stored document; for the pending
  // apply's rollback, RollbackEstimate.
  [[nodiscard]] std::expected<uint64_t, base::Error> LargeWorkEstimate(const base::Context& ctx,
                                                                       LargeWork work) const;
  // LargeWorkBytes of a rollback to snapshot `snapshot_id`, or with an empty id of the pending
  // live apply's rollback, the snapshot's document as the body, beside the stored document.
  [[nodiscard]] std::expected<uint64_t, base::Error> RollbackEstimate(
      const base::Context& ctx, std::string_view snapshot_id) const;
  // Waits in turn until `work` on the stored document fits the daemon's memory budget, and
  // holds it until the returned hold goes; null at once without a budget. Work that must
  // run (LargeWorkMustRun) is never refused. Errors: the context's, the budget's refusal
  // (memory::RefusalError: kNeverFits or kDoesNotFit with the figures), the store's.
  [[nodiscard]] std::expected<MemoryHold, base::Error> HoldMemory(const base::Context& ctx,
                                                                  LargeWork work) const;
  // The same with the urgency given (the watchdog's rollback goes first) instead of the
  // one LargeWorkMustRun gives.
  [[nodiscard]] std::expected<MemoryHold, base::Error> HoldMemory(const base::Context& ctx,
                                                                  LargeWork work,
                                                                  memory::Urgency urgency) const;
  // The estimate of a request of `work` that reads the views of the record in force
  // (LargeWorkReadsViews) on the route `route` ("GET /v1/alerts"), with a body of
  // `body_bytes`: what its answer costs (LargeWorkBuiltBytes) when the kept views have served
  // that route already, else LargeWorkEstimate. Looks at what is kept, reads no record. The
  // store's error as it is.
  [[nodiscard]] std::expected<ViewWorkEstimate, base::Error> EstimateViewWork(
      const base::Context& ctx, LargeWork work, uint64_t body_bytes, std::string_view route) const;
  // Before the handler of such a request, whose admission counted on built views or not
  // (`counted_built`): the views it is about to read (read now when none are kept), and,
  // when the views it counted on are no longer built (dropped to make room, or the record
  // replaced since), a hold of what building them again takes beyond its estimate, taken at
  // once or refused with the figures (memory::Budget::AdmitNow): it never runs on the
  // estimate of views that are gone. Once its answer is 200, NoteViewWorkServed.
  [[nodiscard]] std::expected<ViewWork, memory::Refusal> BeginViewWork(const base::Context& ctx,
                                                                       LargeWork work,
                                                                       std::string_view route,
                                                                       bool counted_built) const;
  // After such a request was answered 200 from the views of `run`: they note `route` as
  // served (ConfigViews::NoteServed) while they are still the ones kept.
  void NoteViewWorkServed(const base::Context& ctx, const ViewWork& run,
                          std::string_view route) const;
  // The views of the record in force when they are kept at the store's current mark; null
  // otherwise and when the mark cannot be read. Reads no record.
  [[nodiscard]] std::shared_ptr<const ConfigViews> KeptConfigViews(const base::Context& ctx) const;
  // What `plan`'s host programs take in a Linux run (the executor's
  // apply::HostProgramMemory), held beside the work's own hold until the returned one goes:
  // claimed at once and never waited for, as the work holds its own memory meanwhile
  // (memory::Budget::AcquireNow). Null without a budget or without host programs. Errors:
  // the budget's refusal (memory::RefusalError) of work that may be refused, before
  // anything ran on the host.
  [[nodiscard]] std::expected<MemoryHold, base::Error> HoldHostProgramMemory(
      const compile::ApplyPlan& plan, memory::Urgency urgency) const;

 private:
  Core& core_;
  const ConfigReads& reads_;
  store::ConfigStore& store_;
  const ServiceDependencies& deps_;
  ConfigInForce* config_in_force_;
  memory::Budget* memory_budget_;  // the daemon's memory budget; may be null
};

}  // namespace corvane::service
