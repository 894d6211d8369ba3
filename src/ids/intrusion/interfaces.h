// The engine-neutral roles the service holds beside the applier: reading alerts and
// monitoring events, checking the engine process and refreshing rule sources. The engine
// driver implements each; callers speak only these types.
#pragma once

#include <expected>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/security.h"
#include "ids/intrusion/records.h"

namespace corvane::intrusion {

class AlertReader {
 public:
  virtual ~AlertReader() = default;
  // At most `limit` alerts, newest first; an empty list rather than an error when the
  // log holds none. An alert keeps its id from one read to the next.
  [[nodiscard]] virtual std::expected<std::vector<Alert>, base::Error> ListIntrusionAlerts(
      const base::Context& ctx, int limit) = 0;
};

class NSMReader {
 public:
  virtual ~NSMReader() = default;
  // A report over at most `limit` events, newest first, with empty lists when none.
  [[nodiscard]] virtual std::expected<NSMReport, base::Error> ListIntrusionNSM(
      const base::Context& ctx, int limit) = 0;
};

class ProcessChecker {
 public:
  virtual ~ProcessChecker() = default;
  // Looks only; never starts, stops or changes anything.
  [[nodiscard]] virtual ProcessStatus ManagedProcessStatus() = 0;
};

// The outcome of one refresh: one status per enabled, not deleted source in the order of
// the sources, and whether every one of them succeeded.
struct RuleSourceRefresh {
  std::vector<config::IntrusionRuleStatus> statuses;
  bool all_succeeded = false;
};

class RuleSourceRefresher {
 public:
  virtual ~RuleSourceRefresher() = default;
  // Downloads and installs the enabled sources of `intrusion`; failures are reported in
  // the statuses, never as an error.
  [[nodiscard]] virtual RuleSourceRefresh RefreshRuleSources(
      const base::Context& ctx, const config::IntrusionConfig& intrusion) = 0;
};

}  // namespace corvane::intrusion
