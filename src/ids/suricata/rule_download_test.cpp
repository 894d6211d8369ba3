#include "ids/suricata/rule_download.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"

namespace corvane::suricata {
namespace {

TEST(SafeRuleSourceAddress, RefusesEveryAddressThatIsNotPublic) {
  const std::pair<const char*, bool> cases[] = {
      // One address in each refused prefix, and next to some of their edges.
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"127.0.0.1", false},
      {"169.254.10.1", false},
      {"192.0.0.8", false},
      {"192.0.1.1", true},
      {"192.0.2.2", false},
      {"192.88.99.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.251", false},
      {"239.1.1.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::1", false},
      {"fd12::1", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      // Classes beyond the prefixes.
      {"0.0.0.0", false},
      {"::", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"ff05::2", false},
      // IPv4-mapped addresses are judged as IPv4.
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      // NAT64 addresses by the IPv4 address they carry.
      {"64:ff9b::a00:1", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::c000:202", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::c0a8:101", false},
      {"64:ff9b:1:ab::808:808", true},
      {"64:ff9b:2::a00:1", true},  // outside both prefixes: an ordinary global address
      // Public.
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"2606:4700:4700::1111", true},
      {"2a00:1450:4001::200e", true},
  };
  for (const auto& [text, want] : cases) {
    auto address = netaddr::ParseAddr(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(SafeRuleSourceAddress(*address), want) << text;
  }
  EXPECT_FALSE(SafeRuleSourceAddress(netaddr::Addr()));
}

// Every refusal comes before a connection is tried: these run without a network.
TEST(DownloadRuleSource, RefusesBadURLsBeforeConnecting) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://rules.example.test/r.tar.gz", "rule source URL must use https"},
      {"HTTP://rules.example.test/r.tar.gz", "rule source URL must use https"},
      {"ftp://rules.example.test/r.tar.gz", "rule source URL must use https"},
      {"http://user@rules.example.test/", "rule source URL must use https"},
      {"https://user:secret@rules.example.test/r.tar.gz",
       "rule source URL must not include credentials"},
      {"https://user@rules.example.test/r.tar.gz", "rule source URL must not include credentials"},
      {"https:///r.tar.gz", "rule source URL is required"},
      {"", "rule source URL is required"},
      {"  ", "rule source URL is required"},
      {"/relative/r.tar.gz", "rule source URL is required"},
      {"https://:443/r.tar.gz", "rule source URL host is required"},
      {"https://[2001:db8::1]/r.tar.gz", "rule source URL host must resolve to a public address"},
      {"https://100.64.0.1/r.tar.gz", "rule source URL host must resolve to a public address"},
      {"https://[::ffff:127.0.0.1]:8443/r",
       "rule source URL host must resolve to a public address"},
      {"https://[64:ff9b::a00:1]/r.tar.gz",
       "rule source URL host must resolve to a public address"},
      {"https://127.0.0.1/r.tar.gz", "rule source URL host must resolve to a public address"},
      {"https://rules.example.test/%zz",
       "parse rule source URL: parse \"https://rules.example.test/%zz\": invalid URL escape "
       "\"%zz\""},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto got = DownloadRuleSource(base::Context::Background(), url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), want);
  }
  // A NAT64 address of a public IPv4 address passes the checks; what is left is the dial.
  auto url = netaddr::ParseURL("https://[64:ff9b::808:808]/r.tar.gz");
  ASSERT_TRUE(url);
  EXPECT_TRUE(ValidateRuleSourceURL(*url));
}

TEST(DownloadRuleSource, TheAllowedAddressesAreATestSeamOnly) {
  auto url = netaddr::ParseURL("https://192.0.2.2/r.tar.gz");
  ASSERT_TRUE(url);
  auto refused = ValidateRuleSourceURL(*url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "rule source URL host must resolve to a public address");
  // Allowed, the address gets as far as dialling; the context has ended, so that is all.
  const base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  auto got = DownloadRuleSource(ended, url->String(),
                                {.allowed_addresses = {*netaddr::ParseAddr("192.0.2.2")}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Text();
}

}  // namespace
}  // namespace corvane::suricata
