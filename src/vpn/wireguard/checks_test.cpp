/*
 * Pins the exact messages of the client-profile checks and the order in which they apply. Most
 * tests walk a table of inputs and expected texts, with Message turning each status into a string
 * so that success and failure compare alike. Several inputs break more than one rule, which shows
 * which check speaks first. Changing a message or reordering checks in the validators therefore
 * shows up here.
 */
#include "vpn/wireguard/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::wireguard {
namespace {

// Success becomes "", so an empty expectation in the tables means the value must pass.
std::string Message(const base::Status& status) { return status ? "" : status.error().Text(); }

// The IPv6 address without brackets fails as a format error, since its last colon cannot be told
// from a port separator. Ports 0 and 65536 sit just outside the range, and the last two cases show
// that host name errors come through unchanged.
TEST(ValidateEndpoint, FirstFailingCheckSpeaks) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"vpn.example.com:51820", ""},
      {"198.51.100.7:51820", ""},
      {"[2001:db8::1]:51820", ""},
      {"vpn.example.com", "must use host:port format"},
      {"2001:db8::1:51820", "must use host:port format"},
      {":51820", "host is required"},
      {" :51820", "host is required"},
      {"vpn.example.com:0", "port must be between 1 and 65535"},
      {"vpn.example.com:65536", "port must be between 1 and 65535"},
      {"vpn.example.com:", "port must be between 1 and 65535"},
      {"vpn.example.com:http", "port must be between 1 and 65535"},
      {"vpn..example.com:51820", "must not contain empty labels"},
      {"vpn_1.example.com:51820", "must contain only letters, numbers, hyphen, and dots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Message(ValidateEndpoint(c.in)), c.want);
  }
}

TEST(ValidateHostname, ChecksLengthThenEachLabelInOrder) {
  // The longest label allowed: with ".com" it passes, and with one more "a" it is 64 characters
  // and fails. The text of 254 letters breaks both the total and the label limit, and the total is
  // reported because it is checked first.
  const std::string label63(63, 'a');
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"a-1.example.COM", ""},
      {label63 + ".com", ""},
      {std::string(254, 'a'), "must be 253 characters or fewer"},
      {"", "must not contain empty labels"},
      {".example.com", "must not contain empty labels"},
      {"example.com.", "must not contain empty labels"},
      {label63 + "a.com", "labels must be 63 characters or fewer"},
      {"-a.com", "labels must not start or end with hyphen"},
      {"a-.com", "labels must not start or end with hyphen"},
      {"ü.com", "must contain only letters, numbers, hyphen, and dots"},
      // The first bad label decides, whatever follows.
      {"a_b..com", "must contain only letters, numbers, hyphen, and dots"},
      {"a..b_c", "must not contain empty labels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Message(ValidateHostname(c.in)), c.want);
  }
}

// Each input goes through both validators, and the two expected columns differ only for prefixes
// with host bits set. The input with a leading space shows that trimming decides only whether the
// text is empty, not what is parsed.
TEST(ValidateAddresses, InterfacePrefixAllowsHostBitsPrefixDoesNot) {
  const struct {
    std::string in;
    const char* interface_prefix;
    const char* prefix;
  } cases[] = {
      {"10.8.0.2", "", ""},
      {"fd00::2", "", ""},
      {"10.8.0.0/24", "", ""},
      {"10.8.0.2/24", "", "CIDR prefix must have host bits set to zero"},
      {"fd00::2/64", "", "CIDR prefix must have host bits set to zero"},
      {"", "is required", "is required"},
      {"  ", "is required", "is required"},
      {" 10.8.0.2", "must be an IP address or CIDR prefix", "must be an IP address or CIDR prefix"},
      {"10.8.0.0/33", "must be an IP address or CIDR prefix",
       "must be an IP address or CIDR prefix"},
      {"lan", "must be an IP address or CIDR prefix", "must be an IP address or CIDR prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Message(ValidateAddressOrInterfacePrefix(c.in)), c.interface_prefix);
    EXPECT_EQ(Message(ValidateAddressOrPrefix(c.in)), c.prefix);
  }
}

TEST(ValidateClientLists, NameTheFirstFailingItemByIndex) {
  using List = std::vector<std::string>;
  // An empty list passes; requiring at least one address is not this check's concern.
  EXPECT_EQ(Message(ValidateClientAddresses({})), "");
  EXPECT_EQ(Message(ValidateClientAddresses(List{"10.8.0.2/24", "fd00::2/64"})), "");
  // Items 1 and 2 are both bad, but checking stops at the empty one, so "x" is never reported.
  EXPECT_EQ(Message(ValidateClientAddresses(List{"10.8.0.2/24", "", "x"})),
            "client address[1] is required");
  EXPECT_EQ(Message(ValidateClientAllowedIPs(List{"0.0.0.0/0", "10.1.0.1/16"})),
            "client allowed_ips[1] CIDR prefix must have host bits set to zero");
  EXPECT_EQ(Message(ValidateClientAllowedIPs(List{"lan"})),
            "client allowed_ips[0] must be an IP address or CIDR prefix");
}

// Covers both stages for each item: the text must parse as a bare address, and that address must
// be neither unspecified nor multicast, in IPv4 and IPv6 alike.
TEST(ValidateDNSServers, EachItemMustBeAUsableAddress) {
  using List = std::vector<std::string>;
  const struct {
    List in;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"10.8.0.1", "2001:db8::53"}, ""},
      {{"10.8.0.1", "resolver"}, "client dns[1] must be a valid IP address"},
      {{"10.8.0.0/24"}, "client dns[0] must be a valid IP address"},
      {{"0.0.0.0"}, "client dns[0] must be a usable DNS server address"},
      {{"::"}, "client dns[0] must be a usable DNS server address"},
      {{"1.1.1.1", "224.0.0.251"}, "client dns[1] must be a usable DNS server address"},
      {{"ff02::fb"}, "client dns[0] must be a usable DNS server address"},
      // Each item fully before the next: the multicast item comes first.
      {{"ff02::fb", "x"}, "client dns[0] must be a usable DNS server address"},
  };
  for (const auto& c : cases) {
    // The input is a list, not a string, so the expected message labels the case; both passing
    // cases have an empty label.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Message(ValidateDNSServers(c.in)), c.want);
  }
}

}  // namespace
}  // namespace corvane::wireguard
