// The intrusion protection loop: every few seconds it lifts expired blocks, puts the active
// ones back into the firewall's protection sets (a table replacement empties them), reads
// the newest alerts and blocks the outside hosts the gates accept, keeping a copy of every
// block in the store. It runs without the configuration lock, beside configuration applies.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "firewall/nft/protection_set_enforcer.h"
#include "ids/intrusion/interfaces.h"
#include "router/protection/gate.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/runtime.h"
#include "router/service/intrusion/gate.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/intrusion/protection_state.h"
#include "router/service/intrusion/runtime.h"
#include "router/service/storage/storage.h"
#include "router/store/config_record.h"
#include "router/store/config_store.h"
#include "security/reputation/reputation.h"

namespace corvane::service {
namespace {

constexpr std::chrono::nanoseconds kPassInterval = std::chrono::seconds(5);
// Active elements are put back when more than this has passed since the last time.
constexpr std::chrono::nanoseconds kReapplyAfter = std::chrono::nanoseconds(4'999'999'999);

// The normalised configuration when it is live and its gate is on; none otherwise.
std::optional<config::Config> ProtectedConfig(const std::optional<store::ConfigRecord>& record) {
  if (!record || record->state == store::kConfigInitialized ||
      record->state == store::kConfigPendingConfirmation) {
    return std::nullopt;
  }
  // The gate never reads the DNS block lists, which are most of a large document.
  config::Config normal = config::NormalizeWithoutDomainLists(record->config);
  const config::IntrusionConfig& ids = normal.security.intrusion;
  if (!ids.enabled || ids.response_policy.mode != kIntrusionGateBlock) return std::nullopt;
  return normal;
}

// A stored element the firewall would refuse (or a set it does not serve) is never sent.
base::Status CheckStoredBlock(const store::ProtectionBlockRecord& record) {
  const bool v4 = record.set_name == protection::kBlockSetV4;
  if (!v4 && record.set_name != protection::kBlockSetV6) {
    return std::unexpected(base::Errorf("unsupported protection set %q", record.set_name));
  }
  auto entry = reputation::ParseEntry(record.element);
  if (!entry) return std::unexpected(base::Errorf("element %w", entry.error()));
  if ((entry->family == "ipv4") != v4) {
    return std::unexpected(base::Errorf("element does not belong in %s", record.set_name));
  }
  return {};
}

// Active elements the classifier refuses now: after a renumbering, a new LAN or WireGuard
// prefix or a new route gateway, a block must not keep cutting off the router's own side.
ProtectionElements RefusedActiveElements(const IntrusionProtectionState& state,
                                         const IntrusionAddressClassifier& classifier) {
  ProtectionElements out;
  for (const auto& [set, elements] : state.active) {
    for (const auto& [element, block] : elements) {
      auto prefix = netaddr::ParsePrefix(element);
      if (prefix && classifier.Refuses(*prefix)) out[set].push_back(element);
    }
  }
  return out;
}

std::unordered_set<std::string> AlertKeys(const std::vector<intrusion::Alert>& alerts) {
  std::unordered_set<std::string> keys;
  for (const intrusion::Alert& alert : alerts) keys.insert(IntrusionAlertKey(alert));
  return keys;
}

}  // namespace

std::expected<std::vector<store::ProtectionBlockRecord>, base::Error>
Intrusion::ListIntrusionProtectionBlocks(const base::Context& ctx) const {
  return store_.ListActiveProtectionBlocks(ctx, now_());
}

void Intrusion::RunIntrusionProtectionScheduler(const base::Context& ctx, std::string_view actor,
                                                const base::Logger& logger) {
  RunIntrusionProtectionLoop(ctx, actor, logger, kPassInterval);
}

void Intrusion::RunIntrusionProtectionLoop(const base::Context& ctx, std::string_view actor,
                                           const base::Logger& logger,
                                           std::chrono::nanoseconds interval) {
  if (deps_.protection_enforcer == nullptr) {
    logger.Debug("intrusion protection scheduler disabled; no protection enforcer configured");
    return;
  }
  IntrusionProtectionRestore restore = RestoreIntrusionProtectionState(ctx, logger);
  if (restore.error) {
    logger.Warn("intrusion protection gate restore failed; continuing with empty runtime state",
                {{"error", *restore.error}});
  }
  if (restore.restored > 0) {
    logger.Warn("intrusion protection gate restored persisted dynamic firewall block(s)",
                {{"restored", restore.restored}, {"actor", actor}});
  }
  IntrusionProtectionState state = std::move(restore.state);
  state.ignore_before = now_().UTC();
  // A fresh wait after each pass ends, so that passes never overlap.
  for (bool first = true; first ? !ctx.Err() : !ctx.WaitFor(interval); first = false) {
    auto pass = EnforceIntrusionProtection(ctx, state);
    if (!pass) {
      logger.Warn("intrusion protection gate enforcement failed", {{"error", pass.error()}});
      continue;
    }
    AuditIntrusionProtectionPass(ctx, actor, logger, *pass);
  }
}

void Intrusion::AuditIntrusionProtectionPass(const base::Context& ctx, std::string_view actor,
                                             const base::Logger& logger,
                                             const IntrusionProtectionPass& pass) {
  if (pass.added == 0 && pass.expired == 0 && pass.lifted == 0) return;
  logger.Warn("intrusion protection gate updated", {{"added", pass.added},
                                                    {"expired", pass.expired},
                                                    {"lifted", pass.lifted},
                                                    {"actor", actor}});
  // Lifted blocks did not expire: they get a summary of their own, alone when the pass did
  // nothing else.
  std::vector<std::string> summaries;
  if (pass.added > 0 || pass.expired > 0) {
    summaries.push_back(IntrusionProtectionGateAuditSummary(pass.added, pass.expired));
  }
  if (pass.lifted > 0) summaries.push_back(IntrusionProtectionGateLiftedAuditSummary(pass.lifted));
  for (const std::string& summary : summaries) {
    if (auto audited = store_.AppendAudit(ctx, actor, kIntrusionProtectionAuditAction, summary);
        !audited) {
      logger.Warn("intrusion protection gate audit failed", {{"error", audited.error()}});
    }
  }
}

std::expected<IntrusionProtectionPass, base::Error> Intrusion::EnforceIntrusionProtection(
    const base::Context& ctx, IntrusionProtectionState& state) {
  IntrusionProtectionPass pass;
  if (deps_.protection_enforcer == nullptr) return pass;
  const base::Time now = now_().UTC();

  const ProtectionElements expired = state.Expired(now);
  if (auto removed = RemoveProtectionBlocks(ctx, state, expired); !removed) {
    return std::unexpected(removed.error());
  }
  pass.expired = CountElements(expired);

  auto record = reads_.LoadConfigInForce(ctx);
  if (!record) return std::unexpected(record.error());
  const std::optional<config::Config> normal = ProtectedConfig(**record);
  if (!normal) return pass;

  if (auto reapplied = ReapplyActiveIntrusionProtection(ctx, state, now); !reapplied) {
    return std::unexpected(reapplied.error());
  }
  auto runtime = IntrusionProtectionRuntime(ctx);
  if (!runtime) return std::unexpected(runtime.error());
  const IntrusionGate gate =
      IntrusionGate::FromNormal(runtime->router_addresses, runtime->gateway_addresses, *normal);

  const ProtectionElements refused = RefusedActiveElements(state, gate.Classifier());
  if (auto removed = RemoveProtectionBlocks(ctx, state, refused); !removed) {
    return std::unexpected(removed.error());
  }
  pass.lifted = CountElements(refused);

  // The alert view's read for an intrusion detection already known to be on.
  std::vector<intrusion::Alert> alerts;
  if (deps_.intrusion_alerts != nullptr) {
    auto read = deps_.intrusion_alerts->ListIntrusionAlerts(ctx, kIntrusionProtectionAlertLimit);
    if (!read) return std::unexpected(read.error());
    alerts = std::move(*read);
  }
  IntrusionProtectionPlan plan = PlanIntrusionProtection(alerts, state, now, gate);
  if (auto added = ApplyProtectionSetAdds(ctx, plan.updates); !added) {
    return std::unexpected(added.error());
  }
  for (std::string& key : plan.processed) state.processed.insert(std::move(key));
  for (auto& [set, elements] : plan.active) state.active[set].merge(elements);
  pass.added = CountElements(plan.updates);
  if (pass.added > 0) state.last_reapply = now;
  state.PruneProcessed(AlertKeys(alerts));
  if (plan.records.empty()) return pass;
  // In force all the same; stored only where they fit, which the event stream shows.
  std::optional<base::Error> no_room =
      room_.RefuseWithoutRoom(ctx, StoredChange::kRecords, "system");
  room_.NoteBackgroundStorage("intrusion-protection", "security",
                              "intrusion protection blocks could not be stored",
                              now.Add(kPassInterval), no_room);
  if (no_room) return std::unexpected(std::move(*no_room));
  if (auto stored = store_.UpsertProtectionBlocks(ctx, plan.records); !stored) {
    return std::unexpected(stored.error());
  }
  return pass;
}

IntrusionProtectionRestore Intrusion::RestoreIntrusionProtectionState(const base::Context& ctx,
                                                                      const base::Logger& logger) {
  IntrusionProtectionRestore out;
  auto record = reads_.LoadConfigInForce(ctx);
  if (!record) {
    out.error = record.error();
    return out;
  }
  if (!ProtectedConfig(**record)) return out;
  const base::Time now = now_().UTC();
  auto stored = store_.ListActiveProtectionBlocks(ctx, now);
  if (!stored) {
    out.error = stored.error();
    return out;
  }
  std::vector<store::ProtectionBlockRecord> blocks;
  for (store::ProtectionBlockRecord& block : *stored) {
    if (auto valid = CheckStoredBlock(block); !valid) {
      logger.Warn("intrusion protection gate skipped invalid persisted block",
                  {{"set", block.set_name}, {"element", block.element}, {"error", valid.error()}});
      continue;
    }
    out.state.active[block.set_name][block.element] =
        ActiveProtectionBlock{block.expires_at, block.source_ref};
    blocks.push_back(std::move(block));
  }
  for (std::string& ref : ProtectionBlockRecordsToSourceRefs(blocks)) {
    out.state.processed.insert(std::move(ref));
  }
  out.restored = blocks.size();
  if (auto added = ApplyProtectionSetAdds(ctx, ProtectionBlockRecordsToUpdates(blocks)); !added) {
    // Kept with no re-add yet: the first pass puts them back once the sets exist.
    out.error = added.error();
    return out;
  }
  if (!blocks.empty()) out.state.last_reapply = now;
  return out;
}

base::Status Intrusion::ReapplyActiveIntrusionProtection(const base::Context& ctx,
                                                         IntrusionProtectionState& state,
                                                         base::Time now) {
  if (state.active.empty()) return {};
  if (!state.last_reapply.IsZero() && now.Sub(state.last_reapply) <= kReapplyAfter) return {};
  if (auto added = ApplyProtectionSetAdds(ctx, state.ActiveUpdates()); !added) return added;
  state.last_reapply = now;
  return {};
}

base::Status Intrusion::ApplyProtectionSetAdds(const base::Context& ctx,
                                               const ProtectionElements& sets) {
  nft::ProtectionSetEnforcer& enforcer = *deps_.protection_enforcer;
  for (const auto& [set, elements] : sets) {
    if (elements.empty()) continue;
    auto added = enforcer.AddProtectionSetElements(ctx, set, elements);
    if (added) continue;
    if (!IsExistingProtectionElementError(added.error())) {
      return std::unexpected(
          base::Errorf("add intrusion protection elements to %s: %w", set, added.error()));
    }
    // One update is all or nothing: find the new elements one at a time.
    for (const std::string& element : elements) {
      auto one = enforcer.AddProtectionSetElements(ctx, set, {element});
      if (!one && !IsExistingProtectionElementError(one.error())) {
        return std::unexpected(base::Errorf("add intrusion protection element %s to %s: %w",
                                            element, set, one.error()));
      }
    }
  }
  return {};
}

base::Status Intrusion::ApplyProtectionSetDeletes(const base::Context& ctx,
                                                  const ProtectionElements& sets) {
  nft::ProtectionSetEnforcer& enforcer = *deps_.protection_enforcer;
  auto failed = [](const std::string& set, const base::Error& err) -> base::Status {
    return std::unexpected(
        base::Errorf("delete expired intrusion protection elements from %s: %w", set, err));
  };
  for (const auto& [set, elements] : sets) {
    if (elements.empty()) continue;
    auto deleted = enforcer.DeleteProtectionSetElements(ctx, set, elements);
    if (deleted) continue;
    if (!IsMissingProtectionElementError(deleted.error())) return failed(set, deleted.error());
    if (elements.size() == 1) continue;
    // The update was refused whole: the elements still present are deleted one at a time.
    for (const std::string& element : elements) {
      auto one = enforcer.DeleteProtectionSetElements(ctx, set, {element});
      if (!one && !IsMissingProtectionElementError(one.error())) return failed(set, one.error());
    }
  }
  return {};
}

base::Status Intrusion::RemoveProtectionBlocks(const base::Context& ctx,
                                               IntrusionProtectionState& state,
                                               const ProtectionElements& elements) {
  if (elements.empty()) return {};
  if (auto deleted = ApplyProtectionSetDeletes(ctx, elements); !deleted) return deleted;
  if (auto deleted = store_.DeleteProtectionBlocks(ctx, elements); !deleted) return deleted;
  state.Remove(elements);
  return {};
}

}  // namespace corvane::service
