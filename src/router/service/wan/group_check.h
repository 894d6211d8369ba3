// Inside wan/ only: the road both group checks take, each with the steps of its own kind of
// group. `Steps` names its Decision and Outcome (a record of `candidate` and `probe`) and
// offers Candidates(config), Now(), Probe(at, candidate), Update(outcomes) (decisions,
// changed, cleanup), PruneAll(), CleanUp(leftovers) and Apply(decisions, at).
#pragma once

#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "router/service/core/config_reads.h"
#include "router/service/wan/health.h"

namespace corvane::service {

// The configuration a check works on: the stored one whatever its state (the default when
// none is), normalised and valid.
inline std::expected<config::Config, base::Error> WANCheckConfig(const ConfigReads& reads,
                                                                 const base::Context& ctx) {
  auto stored = reads.GetConfig(ctx);
  if (!stored) return std::unexpected(stored.error());
  return NormalizedValidWANConfig(*stored->first);
}

// Without candidates every state goes; otherwise they are probed one after another at one
// time, the states advanced, the leftover routes no longer wanted removed, and, when a
// degraded flag or a route changed, the runtime plan run (or the change observed). The
// plan's error, else the cleanup's, is the check's.
template <typename Steps>
WANCheckRun<typename Steps::Decision> RunWANGroupCheck(
    const Steps& steps, const std::expected<config::Config, base::Error>& cfg) {
  WANCheckRun<typename Steps::Decision> run;
  if (!cfg) {
    run.error = cfg.error();
    return run;
  }
  const auto candidates = Steps::Candidates(*cfg);
  if (candidates.empty()) {
    run.error = steps.CleanUp(steps.PruneAll());
    return run;
  }
  const base::Time at = steps.Now();
  std::vector<typename Steps::Outcome> outcomes;
  outcomes.reserve(candidates.size());
  for (const auto& c : candidates)
    outcomes.push_back({.candidate = c, .probe = steps.Probe(at, c)});
  auto update = steps.Update(outcomes);
  std::optional<base::Error> cleanup = steps.CleanUp(update.cleanup);
  run.decisions = std::move(update.decisions);
  run.changed = update.changed;
  if (!run.changed) {
    run.error = std::move(cleanup);
    return run;
  }
  WANRuntimeRun applied = steps.Apply(run.decisions, at);
  run.result = std::move(applied.result);
  run.error = applied.error ? std::move(applied.error) : std::move(cleanup);
  return run;
}

}  // namespace corvane::service
