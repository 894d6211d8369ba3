// The security feed refreshes: DNS shield block lists and IP reputation lists read from
// every enabled feed and committed with their statuses as runtime state, and the intrusion
// rule sources refreshed through the engine's refresher. The records here are what the
// refresh operations of Service answer (and the refresh routes send); the per-feed runs
// are pure apart from reading the feeds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "config/config.h"
#include "router/apply/result.h"
#include "router/compile/plan.h"
#include "router/service/feeds/feed_readers.h"
#include "router/validate/result.h"

namespace corvane::service {

inline constexpr size_t kDNSShieldFeedLimit = size_t{8} << 20;
inline constexpr std::chrono::seconds kDNSShieldFeedTimeout{15};
inline constexpr size_t kMaxDNSShieldDomains = 200000;
inline constexpr size_t kIPReputationFeedLimit = size_t{1} << 20;
inline constexpr std::chrono::seconds kIPReputationFeedTimeout{10};
inline constexpr size_t kMaxFeedStatusError = 512;

// The JSON key of a refresh's statuses.
template <typename Status>
inline constexpr std::string_view kRefreshStatusesKey = "feeds";
template <>
inline constexpr std::string_view kRefreshStatusesKey<config::IntrusionRuleStatus> = "sources";

// What a refresh answers: the configuration as it now stands and its validation, the plan
// and execution of the commit when it got that far, and the statuses: those of this
// refresh, or the stored ones when none ran. For the rule sources, the refresher's
// statuses of the sources refreshed now (not the merged list).
template <typename Status>
struct FeedRefreshResult {
  config::Config config;
  validate::Result validation;
  std::optional<compile::ApplyPlan> plan;
  std::optional<apply::Result> execution;
  std::vector<Status> statuses;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = FeedRefreshResult;
    return std::tuple{F("config", &R::config), F("validation", &R::validation),
                      F("plan", &R::plan, json::kOmitEmpty),
                      F("execution", &R::execution, json::kOmitEmpty),
                      F(kRefreshStatusesKey<Status>, &R::statuses)};
  }
};

// A refresh's answer with its error; the result is filled also on failure.
template <typename Result>
struct RefreshOutcome {
  Result result;
  std::optional<base::Error> error;
};

// One run over a section's feeds: the combined sorted list, one status per enabled feed in
// configured order, and whether every enabled feed succeeded.
template <typename Status, typename Values = std::vector<std::string>>
struct FeedSourcesRun {
  Values values;
  std::vector<Status> statuses;
  bool all_succeeded = true;
};

// The status text of a failure: trimmed, white-space runs as one blank, at most 512
// characters.
[[nodiscard]] std::string FeedStatusError(const base::Error& err);
// The feed's trimmed url when set, else its trimmed path.
[[nodiscard]] std::string DNSBlocklistFeedSource(const config::DNSBlocklistFeed& feed);
[[nodiscard]] std::string FeedSource(const config::IPReputationFeed& feed);

// Reads every enabled feed (url: https only, 8 MiB, 15 s; else path, 8 MiB), parses its
// domains and combines them, at most 200,000 distinct over all feeds: the feed that brings
// one more fails with "feed exceeds 200000 unique DNS block domains" and its additions are
// taken back out. A feed without domains fails with "no domains found". `now` stamps every
// status.
[[nodiscard]] FeedSourcesRun<config::DNSBlocklistFeedStatus, base::TextList> RefreshDNSBlocklistFeedSources(
    const base::Context& ctx, const std::vector<config::DNSBlocklistFeed>& feeds, base::Time now,
    const RemoteFeedGuard& guard);

// The same for reputation feeds (url: http or https, 1 MiB, 10 s): each value parsed as a
// reputation entry; the first bad one sets "line %d: %v" and fails the feed while the
// others still count; an empty feed is "ok"; no cap.
[[nodiscard]] FeedSourcesRun<config::IPReputationFeedStatus> RefreshIPReputationFeedSources(
    const base::Context& ctx, const std::vector<config::IPReputationFeed>& feeds, base::Time now,
    const RemoteFeedGuard& guard);

}  // namespace corvane::service
