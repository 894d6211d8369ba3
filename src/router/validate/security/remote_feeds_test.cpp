#include "router/validate/security/remote_feeds.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::validate {
namespace {

std::string TextOf(const base::Status& status) {
  return status.has_value() ? "" : status.error().Text();
}

struct URLCase {
  const char* name;
  const char* url;
  const char* shield;     // ValidateDNSShieldFeedURL
  const char* intrusion;  // ValidateIntrusionRuleSourceURL
};

TEST(RemoteFeedURL, ShieldFeedsRefuseSpecialLiteralsRuleSourcesDoNot) {
  const char* kPublic = "host must be a public address";
  const URLCase cases[] = {
      {"https name, not resolved", "https://lists.example.com/ads.txt", "", ""},
      {"https public literal", "https://198.51.99.1/list", "", ""},
      {"https public IPv6", "https://[2606:4700::1111]:8443/list", "", ""},
      {"http", "http://lists.example.com/ads.txt", "must use https", "must use https"},
      {"ftp", "ftp://lists.example.com/ads.txt", "must use http or https",
       "must use http or https"},
      {"credentials before https test", "http://user:pw@lists.example.com/",
       "must not include credentials", "must not include credentials"},
      {"not a URL", "lists.example.com/ads.txt", "must be a valid URL", "must be a valid URL"},
      {"private", "https://10.1.2.3/list", kPublic, ""},
      {"mapped private", "https://[::ffff:192.168.1.5]/list", kPublic, ""},
      {"zoned link-local", "https://[fe80::1%25eth0]/list", kPublic, ""},
      {"shared address space", "https://100.64.0.9/list", kPublic, ""},
      {"documentation IPv6", "https://[2001:db8::5]/list", kPublic, ""},
      {"documentation IPv4", "https://198.51.100.7/list", kPublic, ""},
      {"loopback", "https://127.0.0.1:8443/list", kPublic, ""},
      {"broadcast", "https://255.255.255.255/list", kPublic, ""},
      {"unspecified IPv6", "https://[::]/list", kPublic, ""},
      {"unique local", "https://[fd00::1]/list", kPublic, ""},
      // A bare number is a name here; the download checks the address it connects to.
      {"decimal host", "https://3232235777/list", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOf(ValidateDNSShieldFeedURL(c.url)), c.shield);
    EXPECT_EQ(TextOf(ValidateIntrusionRuleSourceURL(c.url)), c.intrusion);
  }
}

TEST(ValidateRemoteFeedHost, RequiresAHost) {
  EXPECT_EQ(TextOf(ValidateRemoteFeedHost(nullptr)), "host is required");
  netaddr::URL url;
  url.scheme = "https";
  url.host = ":443";
  EXPECT_EQ(TextOf(ValidateRemoteFeedHost(&url)), "host is required");
  url.host = " [192.168.0.1] ";
  EXPECT_EQ(TextOf(ValidateRemoteFeedHost(&url)), "host must be a public address");
}

TEST(IsSafeRemoteFeedAddress, RefusesEverySpecialRange) {
  const char* refused[] = {"0.0.0.0",    "0.1.2.3",       "10.0.0.1",        "100.127.255.255",
                           "127.8.8.8",  "169.254.1.1",   "172.16.0.1",      "172.31.255.1",
                           "192.0.0.8",  "192.0.2.1",     "192.88.99.1",     "192.168.4.4",
                           "198.18.0.1", "198.19.255.1",  "203.0.113.1",     "224.0.0.251",
                           "239.1.1.1",  "240.0.0.1",     "255.255.255.255", "::",
                           "::1",        "fc00::1",       "fe80::1",         "ff02::1",
                           "ff0e::1",    "2001:db8:1::1", "::ffff:10.0.0.1"};
  for (const char* text : refused) {
    auto addr = netaddr::ParseAddr(text);
    ASSERT_TRUE(addr.has_value()) << text;
    EXPECT_FALSE(IsSafeRemoteFeedAddress(*addr)) << text;
  }
  EXPECT_FALSE(IsSafeRemoteFeedAddress(netaddr::Addr{}));
  const char* accepted[] = {"1.1.1.1",    "100.128.0.1",     "172.32.0.1",
                            "198.20.0.1", "2606:4700::1111", "::ffff:8.8.8.8"};
  for (const char* text : accepted) {
    auto addr = netaddr::ParseAddr(text);
    ASSERT_TRUE(addr.has_value()) << text;
    EXPECT_TRUE(IsSafeRemoteFeedAddress(*addr)) << text;
  }
}

}  // namespace
}  // namespace corvane::validate
