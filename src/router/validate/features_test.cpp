/*
 * Runs the smaller field validators against tables of inputs and compares the full message text,
 * so rewording a message breaks a case here. The validators report in two ways: some append to a
 * Result, whose error list is compared in order, and some return a base::Status, which ErrorText
 * turns into plain text. Path-aware checks put the path they were given in front of the message,
 * while the network role, host and URL checks return the bare wording. Each case that needs a
 * Result gets a new one, so no case sees errors left by another.
 */
#include "router/validate/features.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "router/config/default.h"
#include "router/config/normalize.h"

namespace corvane::validate {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Strings = std::vector<std::string>;

// Success becomes the empty string, so a table can write "" for an accepted value and compare both
// outcomes with one EXPECT_EQ.
std::string ErrorText(const base::Status& status) {
  return status.has_value() ? "" : status.error().Text();
}

// The allowed states in the order the message prints them. The same list ends both the "must be
// one of" and the "is required" message, so a new or reordered state is changed here once.
const char kStates[] =
    "unsupported, unavailable, detected, manageable, configured, active, degraded";

// A bad field does not stop the checks of the others: the "all three" case expects three errors,
// in the order state, reason, observed_at. The backend text is free, so even a control character
// in it passes.
TEST(ValidateCapabilityState, ReportsEachFieldIndependently) {
  struct Case {
    const char* name;
    config::CapabilityStateConfig record;
    Strings want;
  };
  // Exactly at the limit: this string passes, and the same string plus one "r" (513 bytes) is
  // refused.
  const std::string reason512(512, 'r');
  // Separates bytes from characters. At 200 characters this text would fit a limit of 512
  // characters, but it is refused for its 600 bytes, although the message speaks of characters.
  std::string wide_reason;
  for (int i = 0; i < 200; ++i) wide_reason += "\xe2\x82\xac";  // 600 bytes, 200 characters
  const Case cases[] = {
      {"all valid", {"active", reason512, "anything at all", "2026-03-01T10:00:00.25+02:00"}, {}},
      {"backend free text", {"degraded", "", "\x01 weird", ""}, {}},
      {"unknown state",
       {"enabled", "", "", ""},
       {std::string("access.wifi.capability.state must be one of: ") + kStates}},
      {"empty state unnormalised",
       {"", "", "", ""},
       {std::string("access.wifi.capability.state is required, allowed values: ") + kStates}},
      {"state compared with case",
       {"Active", "", "", ""},
       {std::string("access.wifi.capability.state must be one of: ") + kStates}},
      {"reason 513 bytes",
       {"active", reason512 + "r", "", ""},
       {"access.wifi.capability.reason must be 512 characters or fewer"}},
      {"reason counted in bytes",
       {"active", wide_reason, "", ""},
       {"access.wifi.capability.reason must be 512 characters or fewer"}},
      {"observed_at with a blank",
       {"active", "", "", "2026-03-01 10:00:00Z"},
       {"access.wifi.capability.observed_at must be RFC3339"}},
      {"observed_at without zone",
       {"active", "", "", "2026-03-01T10:00:00"},
       {"access.wifi.capability.observed_at must be RFC3339"}},
      {"all three",
       {"on", std::string(513, 'x'), "", "yesterday"},
       {std::string("access.wifi.capability.state must be one of: ") + kStates,
        "access.wifi.capability.reason must be 512 characters or fewer",
        "access.wifi.capability.observed_at must be RFC3339"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result result;
    ValidateCapabilityState("access.wifi.capability", c.record, result);
    EXPECT_EQ(result.errors, c.want);
    EXPECT_TRUE(result.warnings.empty());
  }
}

// The validator compares the state exactly and refuses "Active", so a stored config has to be
// normalised before it is judged. Here " Active " loses its blanks and its capital on the way and
// then passes.
TEST(ValidateCapabilityState, NormalisationLowerCasesTheState) {
  config::Config cfg = config::Default();
  cfg.access.cellular.capability.state = " Active ";
  config::Config normalized = config::Normalize(cfg);
  Result result;
  ValidateCapabilityState("access.cellular.capability", normalized.access.cellular.capability,
                          result);
  EXPECT_TRUE(result.errors.empty());
}

// Tells an id with the wrong role from an id that is not configured at all; each gets its own
// wording. Ids are compared with case, so "LAN" counts as missing although "lan" exists.
TEST(ValidateNetworkRoleReferences, NameRoleOrMissingNetwork) {
  // Network id to role. "guest" has the role "opt", which the LAN/OPT check accepts just like
  // "lan" and the WAN check refuses.
  const IdMap<std::string> roles{{"wan", "wan"}, {"lan", "lan"}, {"guest", "opt"}};
  struct Case {
    const char* id;
    const char* lan_or_opt;
    const char* wan;
  };
  const Case cases[] = {
      {"lan", "", "must reference a WAN network"},
      {"guest", "", "must reference a WAN network"},
      {"wan", "must reference a LAN/OPT network", ""},
      {"eth1", "must reference a configured LAN/OPT network id",
       "must reference a configured WAN network id"},
      {"LAN", "must reference a configured LAN/OPT network id",
       "must reference a configured WAN network id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ErrorText(ValidateLANOrOPTNetwork(c.id, roles)), c.lan_or_opt);
    EXPECT_EQ(ErrorText(ValidateWANNetwork(c.id, roles)), c.wan);
  }
}

TEST(ValidateNetworkPrefix, ErrorsCarryTheirPath) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"10.8.0.0/24", ""},
      {"127.0.0.0/8", ""},
      {"fd00::/64", ""},
      {"169.254.0.0/16", ""},
      {"10.8.0.1/24", "p.x must have host bits set to zero"},
      {"10.8.0.0", "p.x must be a valid CIDR prefix"},
      {"", "p.x must be a valid CIDR prefix"},
      {"fe80::/64%eth0", "p.x must be a valid CIDR prefix"},
      {"10.8.0.0/33", "p.x must be a valid CIDR prefix"},
      {"239.1.0.0/16", "p.x must be a usable network prefix"},
      {"ff00::/8", "p.x must be a usable network prefix"},
      {"0.0.0.0/8", "p.x must be a usable network prefix"},
      {"0.0.0.0/0", "p.x must be a usable network prefix"},
      {"::/0", "p.x must be a usable network prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ErrorText(ValidateNetworkPrefix("p.x", c.value)), c.want);
  }
}

// Both bounds belong to the range: 1m and 24h pass, while 30s and 24h0m1s fail. An empty value
// means the option is not set and gives no error. A bare "0" parses and then fails the lower
// bound, whereas "30" lacks a unit and fails to parse. Messages print the bounds in full form, so
// minutes(1) appears as 1m0s.
TEST(ValidateOptionalDuration, InclusiveBoundsInStandardForm) {
  struct Case {
    const char* value;
    Strings want;
  };
  const Case cases[] = {
      {"", {}},
      {"30m", {}},
      {"1m", {}},
      {"24h", {}},
      {"1h30m", {}},
      {"30s", {"p.t must be at least 1m0s"}},
      {"-5m", {"p.t must be at least 1m0s"}},
      {"0", {"p.t must be at least 1m0s"}},
      {"25h", {"p.t must be no more than 24h0m0s"}},
      {"24h0m1s", {"p.t must be no more than 24h0m0s"}},
      {"30", {"p.t must be a duration such as 30m"}},
      {"30M", {"p.t must be a duration such as 30m"}},
      {" 30m", {"p.t must be a duration such as 30m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result result;
    ValidateOptionalDuration("p.t", c.value, minutes(1), hours(24), result);
    EXPECT_EQ(result.errors, c.want);
  }
}

// The host:port shape is judged first, then port and host, so a text without a port gets the
// format message whatever its host looks like.
TEST(ValidateHostPortAndHost, EndpointForms) {
  struct Case {
    const char* text;
    const char* want;
  };
  // An IPv6 address needs brackets before its port: "2001:db8::5:4739" is a format error, not a
  // split at the last colon. The port is read as a number, so "+080" is accepted as 80, while 0
  // and 70000 fall outside 1 to 65535.
  const Case cases[] = {
      {"collector.example.net:2055", ""},
      {"192.0.2.10:2055", ""},
      {"[2001:db8::5]:4739", ""},
      {"collector:+080", ""},
      {"collector.example.net", "must use host:port format"},
      {"2001:db8::5:4739", "must use host:port format"},
      {"[2001:db8::5:4739", "must use host:port format"},
      {"[2001:db8::5]", "must use host:port format"},
      {"[a]b:1", "must use host:port format"},
      {"a]:1", "must use host:port format"},
      {"", "must use host:port format"},
      {"collector.example.net:", "port is required"},
      {"collector:0", "port must be between 1 and 65535"},
      {"collector:70000", "port must be between 1 and 65535"},
      {"collector:http", "port must be between 1 and 65535"},
      {":2055", "host is required"},
      {"[]:2055", "host is required"},
      {"bad_host:2055", "may contain only ASCII letters, digits, '-' and '.'"},
      {"a..b:2055", "must not contain empty labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorText(ValidateHostPort(c.text)), c.want);
  }

  // Blanks are trimmed before the brackets come off, not after. " [] " therefore ends up empty and
  // reports a missing host, while "[ ]" leaves a blank inside and fails the character rule.
  const Case hosts[] = {
      {"[2001:db8::5]", ""},
      {" vpn.example.com ", ""},
      {"fe80::1%eth0", ""},
      {"[ ]", "may contain only ASCII letters, digits, '-' and '.'"},
      {" [] ", "host is required"},
      {"", "host is required"},
      {"-vpn.example.com", "labels must not start or end with '-'"},
  };
  for (const Case& c : hosts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorText(ValidateHostOrAddress(c.text)), c.want);
  }
}

// The general URL rule runs first and has its own messages. An ftp URL is thus told to use http or
// https, and only a URL that passes this rule, such as the plain http one, gets "must use https".
// The scheme is compared without case.
TEST(ValidateHTTPSURL, RequiresHTTPSAfterTheURLRule) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"https://peer.example.net/sync", ""},
      {"HTTPS://peer.example.net/sync", ""},
      {"http://peer.example.net/sync", "must use https"},
      {"ftp://peer.example.net/sync", "must use http or https"},
      {"https://user@peer.example.net/", "must not include credentials"},
      {"https:///sync", "must be a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorText(ValidateHTTPSURL(c.text)), c.want);
  }
}

}  // namespace
}  // namespace corvane::validate
