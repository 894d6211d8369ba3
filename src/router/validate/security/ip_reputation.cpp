/*
 * Checks the IP reputation section and adds errors and warnings to a Result. A disabled section
 * ends after at most one warning. For an enabled one, ValidateIPReputation looks for missing
 * content, tests the refresh interval, runs the three source lists through CheckSources and then
 * checks the feeds. The set returned for the blocked list is passed on to the check of the allowed
 * list, so the blocked list has to be read first.
 */
#include "router/validate/security/ip_reputation.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr/url.h"
#include "config/security_rules.h"
#include "router/validate/lookup.h"
#include "router/validate/names.h"
#include "security/reputation/reputation.h"

namespace corvane::validate {
namespace {

// One source list; returns the canonical texts of the entries that parsed.
IdSet CheckSources(const std::vector<std::string>& entries, std::string_view list_path,
                   std::string_view duplicate_fragment, const IdSet* blocked, Result& result) {
  IdSet seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = IndexPath(list_path, i);
    auto entry = reputation::ParseEntry(entries[i]);
    // An entry that does not parse never reaches `seen`, so the same bad text twice gives two
    // parse errors and no duplicate error.
    if (!entry.has_value()) {
      result.AddError(path, entry.error());
      continue;
    }
    if (!seen.insert(entry->canonical).second) result.AddErrorFragment(path, duplicate_fragment);
    if (blocked != nullptr && blocked->contains(entry->canonical)) {
      result.AddErrorFragment(path, " must not exactly duplicate a blocked source");
    }
  }
  return seen;
}

void CheckFeedURL(std::string_view path, std::string_view text, Result& result) {
  auto url = netaddr::ParseURL(text);
  if (!url.has_value() || url->Hostname().empty()) {
    result.AddErrorFragment(path, ".url must be a valid URL");
  } else if (url->scheme != "http" && url->scheme != "https") {
    result.AddErrorFragment(path, ".url must use http or https");
  }
}

// Returns the number of enabled feeds.
int CheckFeeds(const std::vector<config::IPReputationFeed>& feeds, Result& result) {
  IdSet ids;
  int enabled = 0;
  for (size_t i = 0; i < feeds.size(); ++i) {
    const config::IPReputationFeed& feed = feeds[i];
    const std::string path = IndexPath("security.ip_reputation.feeds", i);
    if (feed.id.empty()) {
      result.AddErrorFragment(path, ".id is required");
    } else if (result.Check(path + ".id", ValidateID(feed.id)) && !ids.insert(feed.id).second) {
      result.AddErrorFragment(path, ".id duplicates another reputation feed");
    }
    if (!feed.enabled) continue;
    // Counted before url and path are checked, so a feed with a bad URL still keeps the caller
    // from warning that no feeds are enabled.
    ++enabled;
    // Equal emptiness means that both are set or neither is. Past this test exactly one is set,
    // and only a url is checked further.
    if (feed.url.empty() == feed.path.empty()) {
      result.AddErrorFragment(path, " must set exactly one of url or path when enabled");
    } else if (!feed.url.empty()) {
      CheckFeedURL(path, feed.url, result);
    }
  }
  return enabled;
}

}  // namespace

void ValidateIPReputation(const config::IPReputationConfig& reputation, Result& result) {
  if (!reputation.enabled) {
    if (!reputation.blocked_sources.empty() || !reputation.allowed_sources.empty() ||
        !reputation.managed_blocked_sources.empty() || !reputation.feeds.empty() ||
        reputation.auto_refresh || !reputation.refresh_interval.empty()) {
      result.AddWarningMessage(
          "security.ip_reputation fields are ignored unless security.ip_reputation.enabled is "
          "true");
    }
    return;
  }
  // Goes by what is listed: an allowed source alone does not count as something to block, while a
  // disabled feed is enough to avoid the warning.
  if (reputation.blocked_sources.empty() && reputation.managed_blocked_sources.empty() &&
      reputation.feeds.empty()) {
    result.AddWarningMessage(
        "security.ip_reputation.enabled is true but no blocked sources or feeds are configured");
  }
  if (auto interval = config::IPReputationFeedRefreshInterval(reputation.refresh_interval);
      !interval.has_value()) {
    result.AddError("security.ip_reputation.refresh_interval", interval.error());
  }
  if (reputation.auto_refresh && reputation.feeds.empty()) {
    result.AddWarningMessage(
        "security.ip_reputation.auto_refresh is true but no feeds are configured");
  }
  const IdSet blocked =
      CheckSources(reputation.blocked_sources, "security.ip_reputation.blocked_sources",
                   " duplicates another blocked source", nullptr, result);
  (void)CheckSources(reputation.managed_blocked_sources,
                     "security.ip_reputation.managed_blocked_sources",
                     " duplicates another managed blocked source", nullptr, result);
  (void)CheckSources(reputation.allowed_sources, "security.ip_reputation.allowed_sources",
                     " duplicates another allowed source", &blocked, result);
  const int enabled = CheckFeeds(reputation.feeds, result);
  // Requiring a non-empty list keeps this apart from the earlier warning about having no feeds, so
  // at most one of the two appears.
  if (reputation.auto_refresh && !reputation.feeds.empty() && enabled == 0) {
    result.AddWarningMessage(
        "security.ip_reputation.auto_refresh is true but no feeds are enabled");
  }
}

}  // namespace corvane::validate
