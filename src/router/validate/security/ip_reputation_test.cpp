/*
 * Runs ValidateIPReputation on edited copies of the default configuration and compares the
 * messages with those listed in each case. One test covers the three source lists and how they are
 * compared, the other the section's warnings, its interval and its feeds. Messages name entries by
 * index, so the order within a list is part of what a case expects.
 */
#include "router/validate/security/ip_reputation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Case = detail::Case<config::IPReputationConfig>;

config::IPReputationFeed Feed(std::string id, bool enabled, std::string url,
                              std::string path = "") {
  return {.id = id, .enabled = enabled, .url = url, .path = path};
}

void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(
      cases, config::Normalize(config::Default()),
      [](config::Config& cfg) -> config::IPReputationConfig& { return cfg.security.ip_reputation; },
      [](const config::Config& cfg, Result& result) {
        ValidateIPReputation(cfg.security.ip_reputation, result);
      });
}

TEST(ValidateIPReputation, SourceLists) {
  RunCases({
      {"default", [](auto&) {}, {}},
      {"blocked entries",
       [](auto& r) {
         r.enabled = true;
         r.blocked_sources = {"10.0.0.0/8", " 10.0.0.0/8 ", "192.0.2.7", "192.0.2.7/32",
                              "10.0.0.1/8", "0.0.0.0/0",    "",          "example.com",
                              "::",         "ff02::1"};
       },
       {"security.ip_reputation.blocked_sources[1] duplicates another blocked source",
        "security.ip_reputation.blocked_sources[3] duplicates another blocked source",
        "security.ip_reputation.blocked_sources[4] CIDR prefix must have host bits set to zero",
        "security.ip_reputation.blocked_sources[5] must not be a default route",
        "security.ip_reputation.blocked_sources[6] is required",
        "security.ip_reputation.blocked_sources[7] must be an IP address or CIDR prefix",
        "security.ip_reputation.blocked_sources[8] must not be unspecified",
        "security.ip_reputation.blocked_sources[9] must not be multicast"}},
      {"lists are separate; allowed compared with blocked only",
       [](auto& r) {
         r.enabled = true;
         r.blocked_sources = {"198.51.100.0/24", "203.0.113.9"};
         // The first entry is also in blocked_sources without an error, as each list is checked
         // for repeats on its own. The last two are spellings of one address, so index 2 is a
         // duplicate.
         r.managed_blocked_sources = {"198.51.100.0/24", "2001:db8::1", "2001:db8:0::1/128"};
         // Index 0 equals the blocked 203.0.113.9. Index 1 equals only a managed entry, which is
         // not compared. Index 2 lies inside a blocked /24 but is not the same prefix, so it
         // passes, and index 3 merely repeats it.
         r.allowed_sources = {"203.0.113.9/32", "2001:db8::1", "198.51.100.0/25",
                              "198.51.100.0/25"};
       },
       {"security.ip_reputation.managed_blocked_sources[2] duplicates another managed blocked "
        "source",
        "security.ip_reputation.allowed_sources[0] must not exactly duplicate a blocked source",
        "security.ip_reputation.allowed_sources[3] duplicates another allowed source"}},
  });
}

TEST(ValidateIPReputation, SectionAndFeeds) {
  RunCases({
      {"enabled with nothing to block",
       [](auto& r) {
         r.enabled = true;
         // An allowed source blocks nothing, so the section still counts as having nothing to
         // block.
         r.allowed_sources = {"192.0.2.1"};
       },
       {},
       {"security.ip_reputation.enabled is true but no blocked sources or feeds are configured"}},
      {"interval and auto refresh without feeds",
       [](auto& r) {
         r.enabled = true;
         r.auto_refresh = true;
         r.refresh_interval = "5m";
         // Keeps the warning about nothing to block out of this case, leaving the five-minute
         // interval, below the minimum of fifteen, and the missing feeds.
         r.blocked_sources = {"192.0.2.1"};
       },
       {"security.ip_reputation.refresh_interval must be at least 15m0s"},
       {"security.ip_reputation.auto_refresh is true but no feeds are configured"}},
      {"unreadable interval keeps the parser's text",
       [](auto& r) {
         r.enabled = true;
         r.refresh_interval = "12";
         r.blocked_sources = {"192.0.2.1"};
       },
       {"security.ip_reputation.refresh_interval time: missing unit in duration \"12\""}},
      {"feeds",
       [](auto& r) {
         r.enabled = true;
         // Index 0 is disabled, so only its missing id counts. Index 1 fails on its scheme, but
         // its id is recorded and makes index 2 a duplicate; the credentials and private host of
         // index 2 bring no error. Indexes 3 and 4 set both and neither of url and path. Index 7
         // shows that the id of a disabled feed is checked too.
         r.feeds = {Feed("", false, ""),
                    Feed("f_1", true, "ftp://lists.example/a"),
                    Feed("f_1", true, "https://user:pw@10.0.0.1/list"),
                    Feed("both", true, "https://lists.example/a", "/var/a"),
                    Feed("none", true, ""),
                    Feed("nohost", true, "https:///list"),
                    Feed("rel", true, "lists.example/a"),
                    Feed(".bad", false, "")};
       },
       {"security.ip_reputation.feeds[0].id is required",
        "security.ip_reputation.feeds[1].url must use http or https",
        "security.ip_reputation.feeds[2].id duplicates another reputation feed",
        "security.ip_reputation.feeds[3] must set exactly one of url or path when enabled",
        "security.ip_reputation.feeds[4] must set exactly one of url or path when enabled",
        "security.ip_reputation.feeds[5].url must be a valid URL",
        "security.ip_reputation.feeds[6].url must be a valid URL",
        "security.ip_reputation.feeds[7].id must start with an ASCII letter or digit"}},
      {"all feeds disabled, auto refresh",
       [](auto& r) {
         r.enabled = true;
         r.auto_refresh = true;
         // One feed is listed but none is enabled, so the warning speaks of enabled feeds, not of
         // configured ones. The empty url is no error while the feed is off.
         r.feeds = {Feed("f1", false, "")};
       },
       {},
       {"security.ip_reputation.auto_refresh is true but no feeds are enabled"}},
      {"all feeds disabled, no auto refresh",
       [](auto& r) {
         r.enabled = true;
         // The same feed without auto_refresh brings no message, since a listed feed also avoids
         // the warning about nothing to block.
         r.feeds = {Feed("f1", false, "")};
       },
       {}},
      {"disabled with leftovers",
       [](auto& r) { r.allowed_sources = {"not an address"}; },
       {},
       {"security.ip_reputation fields are ignored unless security.ip_reputation.enabled is "
        "true"}},
  });
}

}  // namespace
}  // namespace corvane::validate
