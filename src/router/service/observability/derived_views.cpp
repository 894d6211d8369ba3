/*
 * Derives analyses, counts and policies from one configuration's views and hands them out by
 * reference, each built inside a `Get` call. The type named in that call is all that tells one
 * result from another, so results of the same shape need wrapper structs of their own. The event
 * findings build on the normal analysis, which reuses the as-read one when the configuration is
 * stored.
 */
#include "router/service/observability/derived_views.h"

#include <utility>

#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "firewall/analyze/analyze.h"
#include "router/service/core/config_views.h"
#include "router/service/observability/dns_policy.h"
#include "router/service/observability/event_builders.h"

namespace corvane::service {
namespace {

struct AnalysisAsRead {
  analyze::Report report;
};
// Kept apart from AnalysisAsRead though both hold a report: under one shared type, the as-read and
// normal analyses would stand in for each other.
struct AnalysisOfNormal {
  analyze::Report report;
};
struct EventFindings {
  std::vector<analyze::Finding> findings;
};
struct IntrusionJudged {
  config::Config config;
};

const analyze::Report& NormalAnalysisOf(const ConfigViews& views) {
  // A stored configuration is read as it is normal: the two analyses are one.
  if (views.Stored()) return FirewallAnalysisOf(views);
  return views
      .Get<AnalysisOfNormal>([&] { return AnalysisOfNormal{analyze::Config(views.Normal())}; })
      .report;
}

}  // namespace

const analyze::Report& FirewallAnalysisOf(const ConfigViews& views) {
  return views.Get<AnalysisAsRead>([&] { return AnalysisAsRead{analyze::Config(views.AsRead())}; })
      .report;
}

const std::vector<analyze::Finding>& FirewallEventFindingsOf(const ConfigViews& views) {
  return views
      .Get<EventFindings>([&] {
        // Copied because the report is shared and const; erasing "info" from the copy keeps the
        // remaining findings in their order.
        std::vector<analyze::Finding> findings = NormalAnalysisOf(views).findings;
        std::erase_if(findings, [](const analyze::Finding& f) { return f.severity == "info"; });
        return EventFindings{std::move(findings)};
      })
      .findings;
}

const DNSFilteringCounts& DNSFilteringCountsOf(const ConfigViews& views) {
  return views.Get<DNSFilteringCounts>([&] { return CountDNSFiltering(views.Normal()); });
}

const DNSQueryPolicy& DNSQueryPolicyOf(const ConfigViews& views) {
  // The views keep the configuration the policy's sets view for as long as they live.
  return views.Get<DNSQueryPolicy>([&] { return DNSQueryPolicy::Borrowing(views.Normal().dns); });
}

const config::Config& IntrusionJudgedConfigOf(const ConfigViews& views) {
  return views
      .Get<IntrusionJudged>([&] {
        // Starting from the default keeps the stored configuration's other sections out;
        // normalising comes after the swap so that it covers the combined result.
        config::Config judged = config::Default();
        judged.security.intrusion = views.Normal().security.intrusion;
        return IntrusionJudged{config::Normalize(std::move(judged))};
      })
      .config;
}

}  // namespace corvane::service
