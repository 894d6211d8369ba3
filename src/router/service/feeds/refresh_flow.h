// The road the refreshes of this folder share inside Service: the stored record's load and
// state checks, then the section's own steps, then the runtime-state commit.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "router/service/feeds/feed_readers.h"
#include "router/service/feeds/refresh.h"

namespace corvane::service {

// Which statuses an answer carries.
enum class FeedAnswer { kEmpty, kStored, kNew };

// A refresh's answer before its statuses are picked.
struct FeedRefreshRun {
  config::Config config;
  validate::Result validation;
  std::optional<compile::ApplyPlan> plan;
  std::optional<apply::Result> execution;
  FeedAnswer answer = FeedAnswer::kEmpty;
  std::optional<base::Error> error;
};

// After the load: `done` answers `early` at once (store error, nothing stored, not live).
// Otherwise `early` holds what every later early answer is (the working copy through the
// runtime overrides, its validation, the stored statuses) and `working` the normalised
// stored configuration read at `revision`.
struct RefreshStart {
  bool done = false;
  FeedRefreshRun early;
  config::Config working;
  base::Time revision;
};

// A feed section's part in the shared road.
struct FeedRefreshHooks {
  std::function<bool(const config::Config&)> section_enabled;
  std::function<bool(const config::Config&)> has_enabled_feed;
  std::function<bool(const config::Config&)> nothing_stored;  // no managed list, no statuses
  // Reads the feeds and writes the managed list and the statuses into `working`.
  std::function<void(const base::Context&, const RemoteFeedGuard&, base::Time now,
                     config::Config& working)>
      refresh;
  std::string_view action;
  std::string_view summary;
};

// The answer of `run` with `stored` (the working copy's statuses) or `fresh` as it says.
template <typename Status>
RefreshOutcome<FeedRefreshResult<Status>> FeedRefreshAnswer(FeedRefreshRun run,
                                                            const std::vector<Status>& stored,
                                                            std::vector<Status> fresh) {
  RefreshOutcome<FeedRefreshResult<Status>> out;
  out.result.config = std::move(run.config);
  out.result.validation = std::move(run.validation);
  out.result.plan = std::move(run.plan);
  out.result.execution = std::move(run.execution);
  if (run.answer == FeedAnswer::kStored) out.result.statuses = stored;
  if (run.answer == FeedAnswer::kNew) out.result.statuses = std::move(fresh);
  out.error = std::move(run.error);
  return out;
}

}  // namespace corvane::service
