/*
 * Checks request normalisation from the whole request down to its single parts, mostly through
 * tables that pair an input with the exact canonical text or error message expected. Because
 * messages are compared in full, rewording one in the code breaks the matching row here. The tests
 * that take a whole request share TestSettings for the default resolvers. Interface checks use a
 * scripted lookup, so they do not depend on the machine; only the last test asks the real host.
 */
#include "integrity/request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace corvane::integrity {
namespace {

// The defaults are already in address:port form, so a test can compare them directly with what
// comes back when a request names no resolvers.
Settings TestSettings() {
  return Settings{.default_trusted_resolvers = {"192.0.2.53:53", "198.51.100.53:53"},
                  .doh_host = "doh.test"};
}

// With 63 the host is 71 bytes long, far below the limit of 253, so only the label rule can decide
// the outcome.
std::string LongLabelHost(size_t label) { return std::string(label, 'a') + ".example"; }

// Each row expects one exact message. Where an input breaks several rules, the row also fixes the
// order of the checks: 254 letters without a dot are too long both as a host and as a label, and
// the host message has to win.
TEST(NormalizeRequest, RefusesWithTheFirstProblemsMessage) {
  struct Case {
    std::string name;
    Request in;
    std::string want;
  };
  const std::string exactly_2048 = "https://example.com/" + std::string(2048 - 20, 'p');
  const Case cases[] = {
      {"empty target", {.target = "  "}, "target is required"},
      {"too long", {.target = exactly_2048 + "p"}, "target is too long"},
      {"bad URL", {.target = "https://exa mple.com/"},
       "target URL: parse \"https://exa mple.com/\": invalid character \" \" in host name"},
      {"ftp", {.target = "ftp://example.com/"}, "target must use http or https"},
      {"credentials", {.target = "https://u:p@example.com/"}, "target URL credentials are not supported"},
      {"empty port", {.target = "https://example.com:/"}, "target URL port is invalid"},
      {"empty port after v6", {.target = "https://[2001:db8::1]:/"}, "target URL port is invalid"},
      {"port zero", {.target = "https://example.com:0/"}, "target URL port is invalid"},
      {"port too large", {.target = "http://example.com:65536/"}, "target URL port is invalid"},
      {"bare host 8443", {.target = "example.com:8443"}, "https target port must be 443"},
      {"https 8443", {.target = "https://example.com:8443/"}, "https target port must be 443"},
      {"http 443", {.target = "http://example.com:443/"}, "http target port must be 80"},
      {"64-byte label", {.target = LongLabelHost(64)}, "target must be a hostname or IP address"},
      {"leading dash", {.target = "-a.example"}, "target must be a hostname or IP address"},
      {"trailing dash", {.target = "a-.example"}, "target must be a hostname or IP address"},
      {"underscore", {.target = "a_b.example"}, "target must be a hostname or IP address"},
      {"empty label", {.target = "a..example"}, "target must be a hostname or IP address"},
      {"non-ascii", {.target = "https://b\xc3\xbc" "ch.example/"}, "target must be a hostname or IP address"},
      {"host too long", {.target = std::string(254, 'a')}, "target host is too long"},
      {"private", {.target = "10.0.0.1"}, "target must be a public routable host"},
      {"loopback", {.target = "http://127.0.0.1/"}, "target must be a public routable host"},
      {"mapped loopback", {.target = "https://[::ffff:127.0.0.1]/"}, "target must be a public routable host"},
      {"bad interface", {.target = "example.com", .interface = "eth 0"},
       "interface must contain only letters, numbers, dot, underscore, colon, or dash"},
      {"long interface", {.target = "example.com", .interface = std::string(65, 'e')},
       "interface must contain only letters, numbers, dot, underscore, colon, or dash"},
      {"bad alternate", {.target = "example.com", .alternate_interface = "wg/0"},
       "alternate interface interface must contain only letters, numbers, dot, underscore, colon, or dash"},
      {"same interfaces", {.target = "example.com", .interface = "wan0", .alternate_interface = " wan0 "},
       "alternate interface must differ from the WAN interface"},
      {"socks proxy", {.target = "example.com", .proxy_url = "socks5://proxy.example:1080"},
       "tor and SOCKS proxy paths are not supported"},
      {"resolver", {.target = "example.com", .trusted_resolvers = {"192.168.1.1"}},
       "trusted resolver host must be a public IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeRequest(c.in, TestSettings());
    // The streamed text is evaluated only on failure, when the result does hold a value. ASSERT is
    // needed because error() may be read only when there is none.
    ASSERT_FALSE(got.has_value()) << got->request.target;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// The expected values are kept apart because they differ: the stored target loses the query, the
// probe URL keeps it, and the host has neither port nor brackets. The rows also show that letter
// case and a trailing dot survive normalisation.
TEST(NormalizeRequest, GivesTheCanonicalRequestAndTheURLToProbe) {
  struct Case {
    std::string name;
    Request in;
    std::string target;
    std::string probe_url;
    std::string host;
  };
  // The same boundary as in the refusal test, seen from the accepted side: 2048 bytes pass
  // unchanged.
  const std::string exactly_2048 = "https://example.com/" + std::string(2048 - 20, 'p');
  const Case cases[] = {
      {"bare host", {.target = " example.com "}, "https://example.com/", "https://example.com/",
       "example.com"},
      {"http with port, path, query and fragment",
       {.target = "http://Example.com:80/a/b?q=1#frag"}, "http://Example.com:80/a/b",
       "http://Example.com:80/a/b?q=1", "Example.com"},
      {"trailing dot", {.target = "example.com."}, "https://example.com./", "https://example.com./",
       "example.com."},
      {"63-byte label", {.target = LongLabelHost(63)}, "https://" + LongLabelHost(63) + "/",
       "https://" + LongLabelHost(63) + "/", LongLabelHost(63)},
      {"IPv6 literal", {.target = "https://[2001:db8::1]:443"}, "https://[2001:db8::1]:443/",
       "https://[2001:db8::1]:443/", "2001:db8::1"},
      {"shared address space", {.target = "100.64.0.1"}, "https://100.64.0.1/",
       "https://100.64.0.1/", "100.64.0.1"},
      {"exactly 2048 bytes", {.target = exactly_2048}, exactly_2048, exactly_2048, "example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeRequest(c.in, TestSettings());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->request.target, c.target);
    EXPECT_EQ(got->target_url.String(), c.probe_url);
    EXPECT_EQ(got->host, c.host);
  }
}

// Covers the fields that are trimmed, defaulted or clamped instead of refused. With no resolvers
// in the request, the defaults from the settings have to come back.
TEST(NormalizeRequest, TrimsInterfacesAndProxyAndBoundsTheTimeout) {
  auto got = NormalizeRequest({.target = "example.com",
                               .interface = " wan0 ",
                               .alternate_interface = "WAN0",
                               .proxy_url = " http://proxy.example:3128 ",
                               .timeout_seconds = 100},
                              TestSettings());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->request.interface, "wan0");
  EXPECT_EQ(got->request.alternate_interface, "WAN0");  // differs only in case: allowed
  EXPECT_EQ(got->request.proxy_url, "http://proxy.example:3128");
  EXPECT_EQ(got->request.timeout_seconds, 45);
  EXPECT_EQ(got->request.trusted_resolvers, TestSettings().default_trusted_resolvers);

  // Both edges of the clamp: 0 and -3 fall back to 24, 1 and 45 are kept as given, and 46 is the
  // first value to be cut.
  const std::map<int64_t, int64_t> timeouts = {{0, 24}, {-3, 24}, {1, 1}, {45, 45}, {46, 45}};
  for (const auto& [in, want] : timeouts) {
    auto t = NormalizeRequest({.target = "example.com", .timeout_seconds = in}, TestSettings());
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->request.timeout_seconds, want) << in;
  }
}

TEST(IsPublicProbeAddr, ExcludesOnlyTheNamedRanges) {
  const std::map<std::string, bool> cases = {
      {"0.0.0.0", false},         {"::", false},
      {"255.255.255.255", false}, {"127.0.0.1", false},
      {"127.255.0.1", false},     {"::1", false},
      {"169.254.10.1", false},    {"fe80::1", false},
      {"224.0.0.1", false},       {"239.1.2.3", false},
      {"ff02::1", false},         {"ff0e::1", false},
      {"10.1.2.3", false},        {"172.16.0.1", false},
      {"172.31.255.255", false},  {"192.168.1.1", false},
      {"fc00::1", false},         {"fd12::1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:127.0.0.1", false},
      {"::ffff:0.0.0.0", false},  {"100.64.0.1", true},
      {"192.0.2.1", true},        {"198.51.100.7", true},
      {"203.0.113.5", true},      {"2001:db8::1", true},
      {"172.32.0.1", true},       {"8.8.8.8", true},
      {"::ffff:203.0.113.5", true},
  };
  for (const auto& [text, want] : cases) {
    auto addr = netaddr::ParseAddr(text);
    ASSERT_TRUE(addr.has_value()) << text;
    EXPECT_EQ(IsPublicProbeAddr(*addr), want) << text;
  }
  // A default-constructed address is not valid and cannot be written as text, so it is tested
  // outside the table.
  EXPECT_FALSE(IsPublicProbeAddr(netaddr::Addr()));
}

TEST(NormalizeResolvers, KeepsThreeCanonicalAddressesAndNeverLooksFurther) {
  // The blank second entry takes no place, so the fourth one is the third accepted. The last entry
  // contains spaces and would fail the whole call if it were parsed; success proves that the loop
  // stopped before it.
  auto got = NormalizeResolvers(
      {"203.0.113.5", " ", "203.0.113.6:5353", "[2001:db8::1]", "not a resolver at all"}, {});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"203.0.113.5:53", "203.0.113.6:5353",
                                            "[2001:db8::1]:53"}));

  const std::vector<std::string> defaults = {"192.0.2.53:53", "198.51.100.53:53"};
  EXPECT_EQ(NormalizeResolvers({}, defaults).value(), defaults);
  // A list of blanks counts as no list at all, so the defaults apply just as for an empty one.
  EXPECT_EQ(NormalizeResolvers({"", "  "}, defaults).value(), defaults);
  // Duplicates stay.
  EXPECT_EQ(NormalizeResolvers({"203.0.113.5", "203.0.113.5:53"}, defaults).value(),
            (std::vector<std::string>{"203.0.113.5:53", "203.0.113.5:53"}));
}

// The table covers the ways to write a resolver: with and without a port, bracketed or bare IPv6,
// and an IPv4-mapped address that comes back as plain IPv4. A blank entry is accepted as an empty
// string, which NormalizeResolvers then leaves out.
TEST(NormalizeResolverAddress, CanonicalFormsAndRefusals) {
  struct Case {
    std::string in;
    std::string want;  // canonical form, or the error text
    bool ok;
  };
  // The refused rows separate the stages. An inner space is caught first, bad_host fails as a host
  // name, dns.example passes that check but is no address, and the port is looked at last.
  const Case cases[] = {
      {"203.0.113.5", "203.0.113.5:53", true},
      {"203.0.113.5:853", "203.0.113.5:853", true},
      {"[2001:DB8:0::1]:5353", "[2001:db8::1]:5353", true},
      {"2001:db8::1", "[2001:db8::1]:53", true},
      {"[::ffff:203.0.113.5]:53", "203.0.113.5:53", true},
      {"203.0.113.5:0053", "203.0.113.5:53", true},
      {"", "", true},
      {"203.0.113.5 :53", "trusted resolver must not contain whitespace", false},
      {"192.168.1.1", "trusted resolver host must be a public IP address", false},
      {"[::ffff:10.0.0.1]:53", "trusted resolver host must be a public IP address", false},
      {"dns.example", "trusted resolver host must be a public IP address", false},
      {"203.0.113.5:", "trusted resolver port is invalid", false},
      {"203.0.113.5:70000", "trusted resolver port is invalid", false},
      {"203.0.113.5:x", "trusted resolver port is invalid", false},
      {"bad_host", "trusted resolver host target must be a hostname or IP address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeResolverAddress(c.in);
    // Prints whichever side the result holds, so a wrong outcome shows the address or the message
    // that came back.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Text());
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
}

TEST(ParseProxyURL, AcceptsHTTPProxiesOnly) {
  struct Case {
    std::string in;
    std::string want;  // "" when accepted
  };
  const Case cases[] = {
      {"http://proxy.example:3128", ""},
      {"https://proxy.example", ""},
      {"HTTP://proxy.example:8080", ""},
      {"http://[2001:db8::8]:3128", ""},
      {"socks5://proxy.example:1080", "tor and SOCKS proxy paths are not supported"},
      {"socks5h://proxy.example", "tor and SOCKS proxy paths are not supported"},
      {"tor://proxy.example", "tor and SOCKS proxy paths are not supported"},
      {"ftp://proxy.example", "alternate path proxy must use http or https"},
      {"proxy.example:3128", "alternate path proxy must use http or https"},
      {"http://user:pw@proxy.example:3128", "proxy URL credentials are not supported"},
      {"http://proxy.example:3128/?a=1", "proxy URL must not include query or fragment"},
      {"http://proxy.example:3128/#f", "proxy URL must not include query or fragment"},
      {"http://:3128", "proxy host is required"},
      {"http://proxy_1.example", "proxy host target must be a hostname or IP address"},
      {"http://proxy.example:", "proxy URL port is invalid"},
      {"http://proxy.example:0", "proxy URL port is invalid"},
      {"http://proxy.example:99999", "proxy URL port is invalid"},
      {"http://a b", "proxy URL: parse \"http://a b\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseProxyURL(c.in);
    EXPECT_EQ(got ? "" : got.error().Text(), c.want);
  }
}

// Stands in for the host with a fixed table of interfaces. A name outside the table gives the
// default State, meaning not found, as HostInterfaceLookup does for an unknown name. It does not
// return an error, so that branch of the caller is not reached through it.
class ScriptedLookup final : public InterfaceLookup {
 public:
  explicit ScriptedLookup(std::map<std::string, State> states) : states_(std::move(states)) {}
  std::expected<State, base::Error> Lookup(std::string_view name) override {
    looked_up.emplace_back(name);
    auto it = states_.find(std::string(name));
    return it == states_.end() ? State{} : it->second;
  }
  std::vector<std::string> looked_up;

 private:
  std::map<std::string, State> states_;
};

TEST(ValidateRequestedInterfaces, NamesTheMissingOrDownInterface) {
  // wg0 exists but is down, so a row using it can tell the "is down" message from the "not found"
  // one.
  ScriptedLookup lookup({{"wan0", {.found = true, .up = true}}, {"wg0", {.found = true, .up = false}}});
  struct Case {
    Request in;
    std::string want;
  };
  // The rows call the check directly, without normalising first. That is how a name with a control
  // byte gets this far; its row shows the byte written as an escape in the message. The empty
  // request passes because absent names are skipped, and wg0 as WAN shows that this name is judged
  // before the alternate.
  const Case cases[] = {
      {{.interface = "wan0"}, ""},
      {{}, ""},
      {{.interface = "eth9"}, "WAN interface \"eth9\" not found"},
      {{.interface = "wan0", .alternate_interface = "wg0"}, "alternate interface \"wg0\" is down"},
      {{.interface = "wg0", .alternate_interface = "wan0"}, "WAN interface \"wg0\" is down"},
      {{.alternate_interface = "tun\x01"}, "alternate interface \"tun\\x01\" not found"},
  };
  for (const auto& c : cases) {
    auto got = ValidateRequestedInterfaces(c.in, lookup);
    EXPECT_EQ(got ? "" : got.error().Text(), c.want);
  }
}

// Uses the real kernel lookup, so it relies only on a loopback interface being present. Whether it
// is up is not asserted, since loopback can be down in a fresh network namespace.
TEST(HostInterfaceLookup, FindsLoopbackAndMissesUnknownNames) {
  HostInterfaceLookup lookup;
  auto lo = lookup.Lookup("lo");
  ASSERT_TRUE(lo.has_value()) << lo.error().Text();
  EXPECT_TRUE(lo->found);
  // At 13 characters the name is short enough to reach the kernel, so this covers the answer for
  // an unknown device.
  auto missing = lookup.Lookup("corvane-none0");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->found);
  // Forty characters exceed what the kernel can hold, so this is answered before a socket is
  // opened, with the same not-found result.
  auto too_long = lookup.Lookup(std::string(40, 'x'));
  ASSERT_TRUE(too_long.has_value());
  EXPECT_FALSE(too_long->found);
}

}  // namespace
}  // namespace corvane::integrity
