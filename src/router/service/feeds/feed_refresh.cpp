// The DNS shield and IP reputation refreshes: one road, two sections.

#include <algorithm>
#include <utility>

#include "config/default.h"
#include "config/normalize.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/core/core.h"
#include "router/service/core/runtime_form.h"
#include "router/service/detail/common.h"
#include "router/service/errors.h"
#include "router/service/feeds/feeds.h"
#include "router/service/feeds/refresh_flow.h"
#include "router/service/lifecycle/results.h"
#include "router/service/storage/storage.h"
#include "router/store/config_record.h"
#include "router/store/config_store.h"
#include "router/validate/validate.h"

namespace corvane::service {

// The last two members are given addresses of objects reached through `core`, so these have to
// stay alive as long as this object uses them.
Feeds::Feeds(Core& core, Memory& memory, Storage& room, Configuration& configuration)
    : core_(core),
      reads_(core.ConfigReads()),
      runtime_form_(core.RuntimeForm()),
      memory_(memory),
      room_(room),
      configuration_(configuration),
      store_(core.Store()),
      deps_(core.Dependencies()),
      now_(core.Clock()),
      feeds_(&core.Tasks()),
      refresh_failures_(&core.TaskFailures()) {}

// Loads the stored record and prepares two things at once: `working`, the copy a run may change,
// and `early`, the complete answer if the run stops before downloading. `done` tells
// RunFeedRefresh to return `early` without asking any hook.
RefreshStart Feeds::BeginRefresh(const base::Context& ctx) const {
  RefreshStart start;
  auto loaded = store_.LoadConfigRecord(ctx);
  // A failed load leaves configuration and validation at their initial values; only the error is
  // filled in.
  if (!loaded) {
    start.done = true;
    start.early.error = loaded.error();
    return start;
  }
  // The load worked but there is no record: the answer shows the defaults with their validation
  // and no error, and nothing is stored.
  if (!*loaded) {
    start.done = true;
    start.early.config = runtime_form_.RuntimeConfig(config::Default());
    start.early.validation = validate::Config(start.early.config);
    return start;
  }
  const store::ConfigRecord& record = **loaded;
  // Two forms are kept apart from here on: `working` is the normalised stored configuration that
  // gets changed and committed, while `early.config` is its runtime form, the one validated and
  // shown.
  start.working = config::Normalize(record.config);
  // Marks which state of the record this run started from; the commit hands it back.
  start.revision = record.updated_at;
  start.early.config = runtime_form_.RuntimeConfig(start.working);
  start.early.validation = validate::Config(start.early.config);
  start.early.answer = FeedAnswer::kStored;
  // A record in this state ends the run without an error, so the caller gets the stored answer.
  if (record.state == store::kConfigInitialized) start.done = true;
  // A pending confirmation also ends the run, but with an error; configuration and validation stay
  // filled in beside it.
  if (record.state == store::kConfigPendingConfirmation) {
    start.done = true;
    start.early.error = kErrPendingLiveApply;
  }
  return start;
}

// The course common to both sections, with `hooks` supplying what differs. The checks run from
// cheap to costly, and each early exit returns `early` with the configuration untouched.
FeedRefreshRun Feeds::RunFeedRefresh(const base::Context& ctx, std::string_view actor,
                                     const FeedRefreshHooks& hooks) {
  RefreshStart start = BeginRefresh(ctx);
  // `done` is tested first because `working` is not filled in on every path that sets it.
  if (start.done || !hooks.section_enabled(start.working)) return std::move(start.early);
  // Both conditions are needed. With no enabled feed but an old list or old statuses still stored,
  // the run goes on, so that they are cleared and the clearing is committed.
  if (!hooks.has_enabled_feed(start.working) && hooks.nothing_stored(start.working)) {
    start.early.answer = FeedAnswer::kEmpty;
    return std::move(start.early);
  }
  // Comes after the section and feed checks, so an invalid configuration is no error for a section
  // that has nothing to do.
  if (!start.early.validation.valid) {
    start.early.error = kErrInvalidConfig;
    return std::move(start.early);
  }
  // Nothing is downloaded for a commit that has no room.
  if (auto refused = room_.RefuseWithoutRoom(ctx, StoredChange::kRuntimeState, actor)) {
    start.early.error = std::move(refused);
    return std::move(start.early);
  }
  // Changes `start.working` in place and returns nothing: a feed that fails shows up in the
  // statuses, and the commit below still takes place.
  hooks.refresh(ctx, core_.FeedGuard(start.working), now_(), start.working);
  // The revision dates from before the downloads, which may take long, so the commit is tied to
  // the record that was read then and not to whatever is stored by now.
  ApplyOutcome commit = configuration_.ApplyRuntimeStateConfigIfUnchanged(
      ctx, start.revision, actor, start.working, hooks.action, hooks.summary);
  // kNew says that the downloads ran, even when the commit returned an error, so `error` has to be
  // looked at as well.
  return FeedRefreshRun{.config = std::move(commit.result.config),
                        .validation = std::move(commit.result.validation),
                        .plan = std::move(commit.result.plan),
                        .execution = std::move(commit.result.execution),
                        .answer = FeedAnswer::kNew,
                        .error = std::move(commit.error)};
}

namespace {

// The managed list after a run: emptied without enabled feeds, replaced only when every
// enabled feed succeeded, else kept.
template <typename Feed, typename Values, typename Managed>
void UpdateManaged(const std::vector<Feed>& feeds, bool all_succeeded, Values values,
                   Managed& managed) {
  // Asked first, so that without enabled feeds the list is emptied whatever `all_succeeded` says.
  if (!detail::AnyEnabled(feeds)) {
    managed = Managed{};
  } else if (all_succeeded) {
    // If one of three enabled feeds fails, this is skipped: the values of the other two are
    // dropped and the previous list stays whole, so one outage cannot shrink it.
    managed = Managed(std::move(values));
  }
}

}  // namespace

RefreshOutcome<DNSShieldFeedRefreshResult> Feeds::RefreshDNSShieldFeeds(const base::Context& ctx,
                                                                        std::string_view actor) {
  // Lives outside the hooks because the refresh hook fills it by reference during RunFeedRefresh.
  // It stays empty if the run ends before the downloads.
  std::vector<config::DNSBlocklistFeedStatus> fresh;
  const FeedRefreshHooks hooks{
      .section_enabled = [](const config::Config& c) { return c.dns.shield.enabled; },
      .has_enabled_feed =
          [](const config::Config& c) { return detail::AnyEnabled(c.dns.shield.feeds); },
      .nothing_stored =
          [](const config::Config& c) {
            // Statuses count as well as domains: a feed that never succeeded leaves a status but
            // no domains, and that status still needs clearing.
            return c.dns.shield.managed_blocked_domains.empty() &&
                   c.dns.shield.feed_statuses.empty();
          },
      .refresh =
          [&fresh](const base::Context& run_ctx, const RemoteFeedGuard& guard, base::Time now,
                   config::Config& working) {
            config::DNSShieldConfig& shield = working.dns.shield;
            // Works on a reference into `working`, so the changes below are what RunFeedRefresh
            // commits.
            auto run = RefreshDNSBlocklistFeedSources(run_ctx, shield.feeds, now, guard);
            UpdateManaged(shield.feeds, run.all_succeeded, std::move(run.values),
                          shield.managed_blocked_domains);
            // Copied here and moved on the next line; the other way round would store an emptied
            // list.
            shield.feed_statuses = run.statuses;
            fresh = std::move(run.statuses);
          },
      .action = "dns.shield.refresh",
      .summary = "refresh DNS shield feeds"};
  FeedRefreshRun run = RunFeedRefresh(ctx, actor, hooks);
  // Copied out first, because the next statement moves `run`, and the configuration in it, away.
  std::vector<config::DNSBlocklistFeedStatus> stored = run.config.dns.shield.feed_statuses;
  return FeedRefreshAnswer(std::move(run), stored, std::move(fresh));
}

// Follows the DNS shield refresh step for step on another section; a change to the order of steps
// in one most likely belongs in the other too.
RefreshOutcome<IPReputationFeedRefreshResult> Feeds::RefreshIPReputationFeeds(
    const base::Context& ctx, std::string_view actor) {
  // Statuses of this run's downloads, kept beside those in the returned configuration, which after
  // an early exit are the previously stored ones.
  std::vector<config::IPReputationFeedStatus> fresh;
  const FeedRefreshHooks hooks{
      .section_enabled = [](const config::Config& c) { return c.security.ip_reputation.enabled; },
      .has_enabled_feed =
          [](const config::Config& c) {
            return detail::AnyEnabled(c.security.ip_reputation.feeds);
          },
      .nothing_stored =
          [](const config::Config& c) {
            // Either leftover alone, blocked sources or statuses, is enough to let a run without
            // enabled feeds go on and clear both.
            return c.security.ip_reputation.managed_blocked_sources.empty() &&
                   c.security.ip_reputation.feed_statuses.empty();
          },
      .refresh =
          [&fresh](const base::Context& run_ctx, const RemoteFeedGuard& guard, base::Time now,
                   config::Config& working) {
            config::IPReputationConfig& reputation = working.security.ip_reputation;
            auto run = RefreshIPReputationFeedSources(run_ctx, reputation.feeds, now, guard);
            // Only `run.values` is given up here; the statuses are still needed by the two lines
            // that follow.
            UpdateManaged(reputation.feeds, run.all_succeeded, std::move(run.values),
                          reputation.managed_blocked_sources);
            reputation.feed_statuses = run.statuses;
            fresh = std::move(run.statuses);
          },
      .action = "security.ip_reputation.refresh",
      .summary = "refresh IP reputation feeds"};
  FeedRefreshRun run = RunFeedRefresh(ctx, actor, hooks);
  std::vector<config::IPReputationFeedStatus> stored =
      run.config.security.ip_reputation.feed_statuses;
  // Passes on both sets of statuses, those in the configuration and those just fetched, since they
  // can differ when the commit fails.
  return FeedRefreshAnswer(std::move(run), stored, std::move(fresh));
}

}  // namespace corvane::service
