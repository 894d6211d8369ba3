// The intrusion area: the router's own addresses the intrusion gate keeps out of blocks, and
// the protection loop with its persisted blocks (the gate itself in intrusion/gate.h, the
// loop's state in intrusion/protection_state.h). None of its operations takes a lock of the
// service's.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::base {
class Logger;
}  // namespace corvane::base
namespace corvane::store {
class ConfigStore;
struct ProtectionBlockRecord;
}  // namespace corvane::store

namespace corvane::service {

class Core;
class ConfigReads;
class Storage;
class Observation;
struct ServiceDependencies;
struct IntrusionRuntimeAddresses;
struct IntrusionProtectionState;
struct IntrusionProtectionRestore;
struct IntrusionProtectionPass;
using ProtectionElements = std::map<std::string, std::vector<std::string>>;

// Every operation may be called from many tasks at once; the protection loop owns its state
// alone and keeps a copy in the store.
class Intrusion {
 public:
  Intrusion(Core& core, Storage& room);
  Intrusion(const Intrusion&) = delete;
  Intrusion& operator=(const Intrusion&) = delete;

  // The router's own addresses (interface addresses, then route preferred sources) and the
  // route gateways, each usable address once in the order met; a reader that is unset
  // gives none. Errors: "load runtime interfaces for intrusion protection: ..." and "load
  // runtime routes for intrusion protection: ...".
  [[nodiscard]] std::expected<IntrusionRuntimeAddresses, base::Error> IntrusionProtectionRuntime(
      const base::Context& ctx) const;
  // The same over the readings of one request's observation.
  [[nodiscard]] std::expected<IntrusionRuntimeAddresses, base::Error> IntrusionProtectionRuntime(
      Observation& observed) const;
  // The stored blocks that expire after the service's now, soonest first, at most 4096; the
  // store's error as it is. Also without an enforcer (dry-run mode).
  [[nodiscard]] std::expected<std::vector<store::ProtectionBlockRecord>, base::Error>
  ListIntrusionProtectionBlocks(const base::Context& ctx) const;
  // The task body, until `ctx` ends: without a protection enforcer it logs at DEBUG and
  // returns at once; otherwise it puts the persisted blocks back, runs a pass at once and
  // then 5 s after each pass ends, and audits every pass that changed the firewall as
  // `actor`.
  void RunIntrusionProtectionScheduler(const base::Context& ctx, std::string_view actor,
                                       const base::Logger& logger);

 private:
  friend class IntrusionProtectionTestPeer;
  // protection_loop.cpp. The task with its wait between passes.
  void RunIntrusionProtectionLoop(const base::Context& ctx, std::string_view actor,
                                  const base::Logger& logger, std::chrono::nanoseconds interval);
  // One pass over `state`: expiry, re-adding, the blocks the classifier now refuses, new
  // alerts. The first error ends it; what earlier steps changed stays changed.
  [[nodiscard]] std::expected<IntrusionProtectionPass, base::Error> EnforceIntrusionProtection(
      const base::Context& ctx, IntrusionProtectionState& state);
  // Logs and audits a pass that changed the firewall; an audit failure is logged.
  void AuditIntrusionProtectionPass(const base::Context& ctx, std::string_view actor,
                                    const base::Logger& logger,
                                    const IntrusionProtectionPass& pass);
  // The stored active blocks back in a state and in the sets; a malformed one is logged
  // and skipped.
  [[nodiscard]] IntrusionProtectionRestore RestoreIntrusionProtectionState(
      const base::Context& ctx, const base::Logger& logger);
  [[nodiscard]] base::Status ReapplyActiveIntrusionProtection(const base::Context& ctx,
                                                              IntrusionProtectionState& state,
                                                              base::Time now);
  [[nodiscard]] base::Status ApplyProtectionSetAdds(const base::Context& ctx,
                                                    const ProtectionElements& sets);
  [[nodiscard]] base::Status ApplyProtectionSetDeletes(const base::Context& ctx,
                                                       const ProtectionElements& sets);
  // Out of the sets, then the store, then `state`.
  [[nodiscard]] base::Status RemoveProtectionBlocks(const base::Context& ctx,
                                                    IntrusionProtectionState& state,
                                                    const ProtectionElements& elements);

  Core& core_;
  const ConfigReads& reads_;
  Storage& room_;
  store::ConfigStore& store_;
  const ServiceDependencies& deps_;
  const std::function<base::Time()>& now_;
};

}  // namespace corvane::service
