/*
 * Runs ClientConfig against one working configuration and one working laptop request, each case
 * bending a detail of either before the call. The refusal table expects an exact error text per
 * row, and the success table expects the whole client file, so a moved line or a changed fallback
 * shows up. Values come from the request first and from the configured interface or peer when the
 * request leaves them blank. Configuration and request are built anew for each row, so edits never
 * carry over. The last test covers the file name and the JSON form.
 */
#include "vpn/wireguard/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/codec.h"
#include "config/config.h"

namespace corvane::wireguard {
namespace {

// RFC 7748 key pairs: the router has Alice's, the laptop Bob's, the phone the third.
constexpr std::string_view kServerPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
// The public half of this key is the public_key of peer "laptop" below, and the next key pairs
// with "phone" in the same way. Changing one half alone makes ClientConfig refuse the request as a
// key mismatch.
constexpr std::string_view kLaptopPrivate = "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";
constexpr std::string_view kPhonePrivate = "CQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The disabled interface "off" comes first and has an enabled "laptop" peer of its own, so a
// lookup by peer id alone would find the wrong one. Blanks around the key of "road" and around the
// second address of "phone" must be trimmed. "phone" has no client_addresses, preshared key, DNS
// or keepalive, which exercises the fallbacks and the left-out lines.
constexpr std::string_view kProfileConfig = R"({
  "networks": [
    {"id": "lan", "interface": {"name": "eth1", "role": "lan", "mode": "static"}, "cidr": "192.168.1.0/24"},
    {"id": "iot", "interface": {"name": "eth2", "role": "lan", "mode": "static"}, "cidr": "10.20.0.0/16"}
  ],
  "vpn": {"wireguard": {"interfaces": [
    {"id": "off", "enabled": false, "name": "wg1", "private_key": "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=",
     "endpoint": "old.example.com:51820",
     "peers": [{"id": "laptop", "enabled": true, "public_key": "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=",
                "allowed_ips": ["10.9.0.2/32"], "allowed_networks": ["lan"]}]},
    {"id": "road", "enabled": true, "name": "wg0",
     "private_key": " dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh= ", "endpoint": "vpn.example.com:51820",
     "peers": [
       {"id": "laptop", "enabled": true, "public_key": "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=",
        "preshared_key": "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=",
        "allowed_ips": ["10.8.0.2/32"], "client_addresses": ["10.8.0.2/24"],
        "allowed_networks": ["lan"], "dns": ["10.8.0.1"], "persistent_keepalive": 25},
       {"id": "phone", "enabled": true, "public_key": "QiyOemIn17yhNQs+K7cnn3iXuHu2hUt4PGDoAxGuMHk=",
        "allowed_ips": ["10.8.0.3/32", " fd00:8::3/128 "], "client_allowed_ips": ["iot", "192.168.1.10"]}
     ]}
  ]}}
})";

// A failed decode is reported with EXPECT because gtest's ASSERT cannot be used in a function that
// returns a value. The test then goes on with an empty configuration.
config::Config Base() {
  auto cfg = config::DecodeStrict(kProfileConfig);
  EXPECT_TRUE(cfg) << cfg.error().Text();
  return cfg.value_or(config::Config{});
}

// The blank and the line feed around the key check that it is trimmed before use. The empty
// endpoint and lists make ClientConfig fall back to the configured values unless a case fills
// them.
ClientConfigRequest LaptopRequest() {
  return {.interface_id = "road",
          .peer_id = "laptop",
          .private_key = " " + std::string(kLaptopPrivate) + "\n",
          .endpoint = "",
          .dns = {},
          .allowed_ips = {}};
}

// Picks by position, not by id, so it keeps working after a test renames the interface. Reordering
// the interfaces in kProfileConfig would break it.
config::WireGuardInterface& Road(config::Config& cfg) { return cfg.vpn.wireguard.interfaces[1]; }
config::WireGuardPeer& Laptop(config::Config& cfg) { return Road(cfg).peers[0]; }

// A plain function pointer holds the edit, so the lambdas in the table cannot capture anything.
// Each gets both the configuration and the request and may change either.
struct ProfileCase {
  const char* name;
  void (*edit)(config::Config&, ClientConfigRequest&);
  const char* want;
};

// One row per message, in the order the checks run.
TEST(ClientConfig, RefusesInCheckOrder) {
  // An unknown, a disabled and a differently cased id share one "not found" message. Ids are
  // compared exactly, and an enabled peer does not count when its interface is disabled.
  const ProfileCase cases[] = {
      {"blank key", [](config::Config&, ClientConfigRequest& r) { r.private_key = " \t"; },
       "client private_key is required"},
      {"blank key of an unknown peer",
       [](config::Config&, ClientConfigRequest& r) {
         // Two faults at once: the expected text shows that the key is looked at before the peer
         // is searched for.
         r.private_key = "";
         r.peer_id = "nobody";
       },
       "client private_key is required"},
      {"key of 31 bytes",
       [](config::Config&, ClientConfigRequest& r) {
         // Two padding signs mean that the last group carries one byte, which gives 10 * 3 + 1 =
         // 31 bytes. A 32-byte key ends in a single sign.
         r.private_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
       },
       "client private_key: must be a base64-encoded 32-byte WireGuard key"},
      {"peer id in another case",
       [](config::Config&, ClientConfigRequest& r) { r.peer_id = "Laptop"; },
       R"(WireGuard peer "Laptop" on interface "road" not found)"},
      {"disabled peer", [](config::Config& c, ClientConfigRequest&) { Laptop(c).enabled = false; },
       R"(WireGuard peer "laptop" on interface "road" not found)"},
      {"disabled interface",
       [](config::Config&, ClientConfigRequest& r) { r.interface_id = "off"; },
       R"(WireGuard peer "laptop" on interface "off" not found)"},
      {"another client's key",
       [](config::Config&, ClientConfigRequest& r) { r.private_key = kPhonePrivate; },
       "client private_key does not match configured peer public_key"},
      {"bad server key",
       [](config::Config& c, ClientConfigRequest&) { Road(c).private_key = "c2hvcnQ="; },
       "server private_key: must be a base64-encoded 32-byte WireGuard key"},
      {"no endpoint anywhere",
       [](config::Config& c, ClientConfigRequest& r) {
         // Both sources have to be emptied, or the interface endpoint would stand in for the blank
         // one in the request.
         Road(c).endpoint = "";
         r.endpoint = "   ";
       },
       "client endpoint is required"},
      {"request endpoint with port 0",
       [](config::Config&, ClientConfigRequest& r) { r.endpoint = "vpn.example.com:0"; },
       "client endpoint: port must be between 1 and 65535"},
      {"interface endpoint without port",
       [](config::Config& c, ClientConfigRequest&) { Road(c).endpoint = "vpn.example.com"; },
       "client endpoint: must use host:port format"},
      {"no addresses",
       [](config::Config& c, ClientConfigRequest&) {
         // Clearing client_addresses alone would not fail, since the peer's allowed_ips then serve
         // as the addresses.
         Laptop(c).client_addresses.clear();
         Laptop(c).allowed_ips.clear();
       },
       "peer client_addresses or allowed_ips is required"},
      {"empty second address",
       [](config::Config& c, ClientConfigRequest&) { Laptop(c).client_addresses.push_back(" "); },
       "client address[1] is required"},
      {"unknown request selector, peer lists not consulted",
       [](config::Config&, ClientConfigRequest& r) {
         // The message names the client list, not a peer list: once the request holds selectors
         // they are the ones resolved, and the valid "lan" does not make up for the unknown one.
         r.allowed_ips = {"lan", "nowhere"};
       },
       "client allowed_ips: contains unknown selector or invalid address"},
      {"selector in capitals",
       [](config::Config& c, ClientConfigRequest&) { Laptop(c).client_allowed_ips = {"ANY"}; },
       "peer client_allowed_ips: contains unknown selector or invalid address"},
      {"unknown network",
       [](config::Config& c, ClientConfigRequest&) { Laptop(c).allowed_networks = {"gone"}; },
       "peer allowed_networks: contains unknown selector or invalid address"},
      {"no allowed IPs anywhere",
       [](config::Config& c, ClientConfigRequest& r) {
         // Blank items are dropped before resolving, so both lists count as empty and not as
         // holding an unknown selector. The laptop has no client_allowed_ips that could step in.
         Laptop(c).allowed_networks = {" "};
         r.allowed_ips = {""};
       },
       "client allowed_ips or peer allowed_networks is required"},
      {"prefix with host bits",
       [](config::Config&, ClientConfigRequest& r) {
         r.allowed_ips = {"any", "10.1.2.3/16"};
       },
       "client allowed_ips[1] CIDR prefix must have host bits set to zero"},
      {"multicast DNS server",
       [](config::Config&, ClientConfigRequest& r) {
         // The first server is usable, so the index in the message shows that later items are
         // checked as well.
         r.dns = {"10.8.0.1", "ff02::fb"};
       },
       "client dns[1] must be a usable DNS server address"},
      {"unspecified configured DNS server",
       [](config::Config& c, ClientConfigRequest&) {
         // Both items are unusable, and the first one in list order is reported.
         Laptop(c).dns = {"0.0.0.0", "dns.example"};
       },
       "client dns[0] must be a usable DNS server address"},
      {"DNS server not an address",
       [](config::Config&, ClientConfigRequest& r) { r.dns = {"dns.example"}; },
       "client dns[0] must be a valid IP address"},
      {"text too long for a QR code",
       [](config::Config&, ClientConfigRequest& r) {
         // Each prefix has at least 11 characters plus two for the separator, so 400 of them
         // exceed 5,000 characters, while the largest QR code holds 2,953 bytes. The remainder
         // keeps the octet within 0 to 255, so the prefixes stay valid and the QR step is the one
         // that fails.
         for (int i = 0; i < 400; ++i)
           r.allowed_ips.push_back("10." + std::to_string(i % 256) + ".0.0/16");
       },
       "render client QR code: QR code text is too long"},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Base();
    ClientConfigRequest request = LaptopRequest();
    c.edit(cfg, request);
    auto profile = ClientConfig(cfg, request);
    // Has to be fatal, because error() below may not be read when a profile was returned.
    ASSERT_FALSE(profile) << profile->config;
    EXPECT_EQ(profile.error().Text(), c.want);
    // The key is searched for without the surrounding blanks of the request, so a trimmed and an
    // untrimmed copy in the message would both be found.
    EXPECT_EQ(profile.error().Text().find(kLaptopPrivate), std::string::npos);
  }
}

TEST(ClientConfig, BuildsTheTextFromRequestAndFallbacks) {
  // The key stands here without its blanks, so the comparison also proves the trimming. The
  // server's public key is nowhere in the configuration; it has to be derived from the private key
  // of "road".
  const std::string head = "[Interface]\nPrivateKey = " + std::string(kLaptopPrivate) + "\n";
  const std::string peer = "[Peer]\nPublicKey = " + std::string(kServerPublic) + "\n";
  const std::string psk = "PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\n";
  const struct {
    const char* name;
    void (*edit)(config::Config&, ClientConfigRequest&);
    std::string want;
  } cases[] = {
      {"configured lists", [](config::Config&, ClientConfigRequest&) {},
       head + "Address = 10.8.0.2/24\nDNS = 10.8.0.1\n\n" + peer + psk +
           "Endpoint = vpn.example.com:51820\nAllowedIPs = 192.168.1.0/24\n"
           "PersistentKeepalive = 25\n"},
      {"request values override",
       [](config::Config&, ClientConfigRequest& r) {
         r.endpoint = " [2001:db8::1]:51821 ";
         r.dns = {" 1.1.1.1 ", "", "2606:4700::1111"};
         r.allowed_ips = {" any "};
       },
       head + "Address = 10.8.0.2/24\nDNS = 1.1.1.1, 2606:4700::1111\n\n" + peer + psk +
           "Endpoint = [2001:db8::1]:51821\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n"},
      {"peer's allowed IPs as addresses, its client_allowed_ips resolved, no DNS",
       [](config::Config&, ClientConfigRequest& r) {
         r.peer_id = "phone";
         r.private_key = kPhonePrivate;
       },
       "[Interface]\nPrivateKey = " + std::string(kPhonePrivate) +
           "\nAddress = 10.8.0.3/32, fd00:8::3/128\n\n" + peer +
           "Endpoint = vpn.example.com:51820\nAllowedIPs = 10.20.0.0/16, 192.168.1.10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Base();
    ClientConfigRequest request = LaptopRequest();
    c.edit(cfg, request);
    auto profile = ClientConfig(cfg, request);
    ASSERT_TRUE(profile) << profile.error().Text();
    EXPECT_EQ(profile->config, c.want);
    // The image is only checked for presence; its content is covered by the comparison of two runs
    // below.
    EXPECT_FALSE(profile->qr_png_base64.empty());
    auto again = ClientConfig(cfg, request);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *profile) << "the same request gives the same profile";
  }
}

TEST(ClientConfig, NamesTheFileAfterTheIds) {
  config::Config cfg = Base();
  Road(cfg).id = "road trip";
  // The two escaped bytes are one UTF-8 character and so give one hyphen. The apostrophe and the
  // slash give one each, which makes "j-rg-s-laptop".
  Laptop(cfg).id = "j\xc3\xb6rg's/laptop";
  ClientConfigRequest request = LaptopRequest();
  request.interface_id = "road trip";
  request.peer_id = Laptop(cfg).id;
  auto profile = ClientConfig(cfg, request);
  ASSERT_TRUE(profile) << profile.error().Text();
  EXPECT_EQ(profile->filename, "vantel-road-trip-j-rg-s-laptop.conf");
  profile->config = "text";
  profile->qr_png_base64.clear();
  EXPECT_EQ(json::Encode(*profile),
            R"({"interface_id":"road trip","peer_id":"jörg's/laptop",)"
            R"("filename":"vantel-road-trip-j-rg-s-laptop.conf","config":"text"})");
}

}  // namespace
}  // namespace corvane::wireguard
