// Shared setup of the tests of the rule-source refresh, the runtime-state apply and the
// start-up reconcile: ReconcileTestPeer for the steps only the apply calls, and builders of
// intrusion sections.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/compile/router_transition.h"
#include "router/service/config/configuration.h"
#include "router/service/config/security_feeds.h"
#include "router/service/service.h"
#include "router/store/config_store.h"

namespace corvane::service {

class ReconcileTestPeer {
 public:
  explicit ReconcileTestPeer(Service& service) : s_(service) {}

  [[nodiscard]] RuleSourceRefreshOutcome Refresh(bool stored_exists, std::string_view mode,
                                                 config::Config wanted,
                                                 const config::Config& stored);  // test_peers.cpp

 private:
  Service& s_;
};

// A planner that notes each plan as "current>desired" by host name in `planned` and, at the
// first, stores the stored configuration again under a new revision, as another writer
// would while the plan runs. Both must outlive the planner.
inline TransitionPlanner PlannerThatMovesTheRevision(store::ConfigStore& store,
                                                     std::vector<std::string>& planned) {
  return
      [&store, &planned](const config::Config& current, const config::Config& desired, bool has) {
        if (planned.empty()) {
          const base::Context ctx = base::Context::Background();
          auto record = store.LoadConfigRecord(ctx);
          EXPECT_TRUE(record.has_value() && record->has_value());
          auto moved = store.UpdateConfigRuntimeStateIfUnchanged(
              ctx, (*record)->config, (*record)->updated_at, {"system", "other", ""});
          EXPECT_TRUE(moved.has_value() && *moved);
        }
        planned.push_back(current.system.hostname + ">" + desired.system.hostname);
        return compile::RouterTransitionPlan(current, desired, has);
      };
}

// An enabled rule source of kind "suricata-rules" with one enabled category.
inline config::IntrusionRuleSource RuleSource(std::string id, std::string url) {
  config::IntrusionRuleSource source;
  source.id = std::move(id);
  source.enabled = true;
  source.kind = "suricata-rules";
  source.url = std::move(url);
  source.categories.push_back({"malware", "Malware", "", true, false, "malware.rules"});
  return source;
}

inline config::IntrusionRuleStatus RuleStatus(std::string source_id, std::string status,
                                              int64_t files, int64_t rules) {
  config::IntrusionRuleStatus out;
  out.source_id = std::move(source_id);
  out.status = std::move(status);
  out.files = files;
  out.rules = rules;
  return out;
}

// The default configuration, normalised, with intrusion detection on over `sources` (the
// built-in sources marked deleted, so that only these count) and `statuses`.
inline config::Config WithIntrusion(std::vector<config::IntrusionRuleSource> sources,
                                    std::vector<config::IntrusionRuleStatus> statuses) {
  config::Config cfg = config::Normalize(config::Default());
  config::IntrusionConfig& ids = cfg.security.intrusion;
  ids.enabled = true;
  for (config::IntrusionRuleSource& builtin : ids.rule_sources) builtin.deleted = true;
  for (config::IntrusionRuleSource& source : sources) ids.rule_sources.push_back(std::move(source));
  ids.rule_statuses = std::move(statuses);
  return config::Normalize(std::move(cfg));
}

}  // namespace corvane::service
