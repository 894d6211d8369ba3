/*
 * Runs tables of domains and host lists through the two validators and compares the complete error
 * list. Each case starts with a new Result, so messages cannot carry over from one case to the
 * next.
 */
#include "router/validate/dns/dns_local.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

TEST(ValidateDNSDomain, HostNameRule) {
  struct Case {
    std::string domain;
    std::vector<std::string> errors;
  };
  // The first row takes the domain from the normalized default configuration, which must pass
  // whatever value it has.
  const Case cases[] = {
      {config::Normalize(config::Default()).dns.domain, {}},
      {"", {}},
      {"home.arpa", {}},
      {"home..arpa", {"dns.domain must not contain empty labels"}},
      {"home_lan", {"dns.domain may contain only ASCII letters, digits, '-' and '.'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    Result result;
    ValidateDNSDomain(c.domain, result);
    // Comparing whole vectors also catches an extra, missing or reordered message.
    EXPECT_EQ(result.errors, c.errors);
  }
}

TEST(ValidateDNSHosts, Entries) {
  struct Case {
    std::string name;
    std::vector<config::DNSHost> hosts;
    std::vector<std::string> errors;
  };
  // In the last case "Nas" differs from "nas" by case alone and gives no id error, while "nas.LAN"
  // does repeat "NAS.lan". The second "bad_name" gets the rule's text again rather than a
  // duplicate error, since a rejected name is not recorded.
  const Case cases[] = {
      {"default", config::Normalize(config::Default()).dns.hosts, {}},
      {"valid", {{"nas", "nas.lan", "192.168.10.5"}, {"nas6", "nas6", "fd00::5"}}, {}},
      {"empty entry",
       {{"", "", ""}},
       {"dns.hosts[0].id is required", "dns.hosts[0].hostname is required",
        "dns.hosts[0].address must be a valid IP address"}},
      {"rule texts",
       {{"_nas", "nas_1", "192.168.10.300"}},
       {"dns.hosts[0].id must start with an ASCII letter or digit",
        "dns.hosts[0].hostname may contain only ASCII letters, digits, '-' and '.'",
        "dns.hosts[0].address must be a valid IP address"}},
      {"repeats: id exactly, name in any case, invalid ones never recorded",
       {{"nas", "NAS.lan", "192.168.10.5"},
        {"nas", "nas.LAN", "192.168.10.6"},
        {"Nas", "bad_name", "192.168.10.7"},
        {"x", "bad_name", "192.168.10.8"}},
       {"duplicate DNS host id \"nas\"", "dns.hosts[1].hostname duplicates another DNS host",
        "dns.hosts[2].hostname may contain only ASCII letters, digits, '-' and '.'",
        "dns.hosts[3].hostname may contain only ASCII letters, digits, '-' and '.'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result result;
    ValidateDNSHosts(c.hosts, result);
    EXPECT_EQ(result.errors, c.errors);
    // Host checks report errors only, so a warning fails the case.
    EXPECT_TRUE(result.warnings.empty());
  }
}

}  // namespace
}  // namespace corvane::validate
