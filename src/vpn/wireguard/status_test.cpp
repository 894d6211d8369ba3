/*
 * Checks ParseDump against one fixed configuration and a fake clock stopped at kNow. InterfaceLine
 * and PeerLine build dump lines through Line, Load decodes the configuration, and most results are
 * compared as JSON text. The tests cover dumps without peers, the fields of an observed peer,
 * peers that match nothing in the configuration, and lines that must fail. Since ParseDump lists
 * observed records before idle ones, the order of the expected records matters throughout.
 */
#include "vpn/wireguard/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/fake_clock.h"

namespace corvane::wireguard {
namespace {

// 2027-01-15T08:00:00Z. The handshake times in the cases are reckoned from it: 1799999820 is 180 s
// earlier, 07:57:00Z, so changing it means changing them too.
constexpr int64_t kNow = 1'800'000'000;
// The JSON texts below spell these keys out again; both spellings must stay equal, as peers are
// matched by the key's text.
constexpr std::string_view kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr std::string_view kKeyB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
constexpr std::string_view kKeyC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC=";

// wg0 with peers a (enabled, named) and b (disabled); wg1 with peer c; wg2 disabled with a.
constexpr std::string_view kStatusConfig = R"({"vpn": {"wireguard": {"interfaces": [
  {"id": "road", "enabled": true, "name": " wg0 ", "private_key": "k", "peers": [
    {"id": "laptop", "enabled": true, "name": "Anna", "public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
     "endpoint": "198.51.100.7:51820", "allowed_ips": ["10.8.0.2/32"]},
    {"id": "old", "enabled": false, "public_key": "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB="}]},
  {"id": "site", "enabled": true, "name": "wg1", "private_key": "k", "peers": [
    {"id": "hq", "enabled": true, "public_key": "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC="}]},
  {"id": "off", "enabled": false, "name": "wg2", "private_key": "k", "peers": [
    {"id": "x", "enabled": true, "public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}]}
]}}})";

// A decoding failure is recorded but does not stop the test, which goes on with an empty
// configuration.
config::Config Load(std::string_view text) {
  auto cfg = config::DecodeStrict(text);
  EXPECT_TRUE(cfg) << cfg.error().Text();
  return cfg.value_or(config::Config{});
}

// A dump line of `fields` joined by tabs.
std::string Line(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (std::string_view f : fields) {
    // The separator depends on what is already written, so the first field must not be empty, or
    // the tab after it would be missing.
    if (!out.empty()) out += '\t';
    out += f;
  }
  return out + "\n";
}

// Five fields. The third is the interface's own public key, here equal to that of peer hq, yet
// such a line must not make hq observed.
std::string InterfaceLine(std::string_view iface) {
  return Line({iface, "cHJpdmF0ZSBrZXkgb2YgdGhlIGludGVyZmFjZSEhISE=", kKeyC, "51820", "off"});
}

// Nine fields, with counters fixed at 1200 received and 3400 sent; the defaults describe a peer
// without endpoint, allowed prefixes or keepalive.
std::string PeerLine(std::string_view iface, std::string_view key, std::string_view handshake,
                     std::string_view keepalive = "off", std::string_view endpoint = "(none)",
                     std::string_view allowed = "(none)") {
  return Line({iface, key, "(none)", endpoint, allowed, handshake, "1200", "3400", keepalive});
}

// Comparing the encoded text checks all fields at once, along with their order and which empty
// ones are left out.
std::string Encode(const std::vector<PeerStatus>& records) { return json::Encode(records); }

// The interface reads "wg0" although the configuration has blanks around it, which shows the
// normalised name is the one reported. Endpoint and prefixes come from the configuration.
const std::string kIdleLaptop =
    R"({"interface_id":"road","interface":"wg0","peer_id":"laptop","name":"Anna",)"
    R"("public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","endpoint":"198.51.100.7:51820",)"
    R"("allowed_ips":["10.8.0.2/32"],"transfer_rx_bytes":0,"transfer_tx_bytes":0,)"
    R"("configured":true,"observed":false,"active":false,"state":"idle"})";
// Name, endpoint and allowed prefixes are absent because hq has none configured and empty ones are
// omitted.
const std::string kIdleHQ =
    R"({"interface_id":"site","interface":"wg1","peer_id":"hq",)"
    R"("public_key":"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC=","transfer_rx_bytes":0,)"
    R"("transfer_tx_bytes":0,"configured":true,"observed":false,"active":false,"state":"idle"})";

// Disabled peers, and peers of disabled interfaces, must not appear; the others keep the order of
// the configuration.
TEST(ParseDump, WithoutPeerLinesListsTheConfiguredPeersAsIdle) {
  const testing::FakeClock clock(base::Time::FromUnix(kNow));
  const config::Config cfg = Load(kStatusConfig);
  // In the last dump the "\r\n" follows a finished line, so it forms a line holding only "\r",
  // which must count as empty.
  for (const std::string& dump :
       {std::string(), std::string("\n\n"), InterfaceLine("wg0") + "\r\n" + InterfaceLine("wg9")}) {
    SCOPED_TRACE(dump);
    auto records = ParseDump(dump, cfg, clock);
    ASSERT_TRUE(records) << records.error().Text();
    EXPECT_EQ(Encode(*records), "[" + kIdleLaptop + "," + kIdleHQ + "]");
  }
  // With no peers on either side the result is an empty list, not an error.
  auto none = ParseDump(InterfaceLine("wg0"), config::Config{}, clock);
  ASSERT_TRUE(none);
  EXPECT_EQ(Encode(*none), "[]");
}

TEST(ParseDump, ReadsPeerLineFields) {
  const testing::FakeClock clock(base::Time::FromUnix(kNow));
  const config::Config cfg = Load(kStatusConfig);
  const std::string hq_key(kKeyC);
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // the observed record
  };
  // Matches the fixed counters of PeerLine. Optional fields such as the handshake are put between
  // `hq` and this text, where the encoder writes them.
  const std::string counters = R"("transfer_rx_bytes":1200,"transfer_tx_bytes":3400,)";
  const std::string hq =
      R"({"interface_id":"site","interface":"wg1","peer_id":"hq","public_key":")" + hq_key +
      R"(",)";
  // The cases at 180 s and 181 s pin the inclusive limit of "active". The one 5 s ahead has a
  // negative age and is "stale", and the last shows that "(none)" as handshake reads like "0".
  const std::vector<Case> cases = {
      {"no handshake, keepalive off", PeerLine("wg1", kKeyC, "0"),
       hq + counters + R"("configured":true,"observed":true,"active":false,"state":"idle"})"},
      {"handshake 180 s old, keepalive 25", PeerLine("wg1", kKeyC, "1799999820", "25"),
       hq + R"("latest_handshake_at":"2027-01-15T07:57:00Z",)" + counters +
           R"("persistent_keepalive":25,"configured":true,"observed":true,"active":true,)"
           R"("state":"active"})"},
      {"handshake 181 s old", PeerLine("wg1", kKeyC, "1799999819"),
       hq + R"("latest_handshake_at":"2027-01-15T07:56:59Z",)" + counters +
           R"("configured":true,"observed":true,"active":false,"state":"stale"})"},
      {"handshake 5 s ahead", PeerLine("wg1", kKeyC, "1800000005"),
       hq + R"("latest_handshake_at":"2027-01-15T08:00:05Z",)" + counters +
           R"("configured":true,"observed":true,"active":false,"state":"stale"})"},
      {"endpoint and two allowed prefixes",
       PeerLine("wg1", kKeyC, "(none)", "off", "192.0.2.9:40000", "10.0.0.0/8,fd00::/64"),
       hq + R"("endpoint":"192.0.2.9:40000","allowed_ips":["10.0.0.0/8","fd00::/64"],)" + counters +
           R"("configured":true,"observed":true,"active":false,"state":"idle"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = ParseDump(InterfaceLine("wg1") + c.line, cfg, clock);
    ASSERT_TRUE(records) << records.error().Text();
    // The observed hq comes first and is not listed a second time as idle; laptop, absent from the
    // dump, follows.
    EXPECT_EQ(Encode(*records), "[" + c.want + "," + kIdleLaptop + "]");
  }
}

// A peer the configuration does not have enabled on that interface is reported unmatched,
// and the configured peer of the same key elsewhere is still listed.
TEST(ParseDump, ReportsUnknownAndDisabledPeersUnmatched) {
  const testing::FakeClock clock(base::Time::FromUnix(kNow));
  // The closing "\r" makes a fifth line of white space only, which must add no record.
  const std::string dump = PeerLine("wg1", kKeyA, "0") +        // laptop's key on the other one
                           PeerLine("wg0", kKeyB, "0") +        // disabled peer
                           PeerLine("wg2", kKeyA, "0") +        // disabled interface
                           PeerLine("wg7", kKeyC, "0") + "\r";  // unknown interface
  auto records = ParseDump(dump, Load(kStatusConfig), clock);
  ASSERT_TRUE(records) << records.error().Text();
  // Four observed records plus the idle laptop and hq. Stopping here on a mismatch also keeps the
  // loop below within the six rows of `want`.
  ASSERT_EQ(records->size(), 6u);
  const struct {
    const char* interface_id;
    const char* interface;
    const char* peer_id;
    bool configured;
    bool observed;
  } want[] = {{"site", "wg1", "", false, true},       {"road", "wg0", "", false, true},
              {"", "wg2", "", false, true},           {"", "wg7", "", false, true},
              {"road", "wg0", "laptop", true, false}, {"site", "wg1", "hq", true, false}};
  for (size_t i = 0; i < records->size(); ++i) {
    SCOPED_TRACE(i);
    const PeerStatus& r = (*records)[i];
    EXPECT_EQ(r.interface_id, want[i].interface_id);
    EXPECT_EQ(r.interface, want[i].interface);
    EXPECT_EQ(r.peer_id, want[i].peer_id);
    EXPECT_EQ(r.configured, want[i].configured);
    EXPECT_EQ(r.observed, want[i].observed);
  }
}

// Compares whole messages, so the line number, the field label and the wording of the integer
// parser are all pinned.
TEST(ParseDump, MalformedLineFailsTheWholeParse) {
  const testing::FakeClock clock(base::Time::FromUnix(kNow));
  // A valid line put before a bad one shows that records already parsed are not returned.
  const std::string good = PeerLine("wg1", kKeyC, "0");
  // A peer line that lacks its last field, the keepalive.
  const std::string eight = Line({"wg1", kKeyC, "(none)", "(none)", "(none)", "0", "1", "2"});
  const struct {
    const char* name;
    std::string dump;
    const char* want;
  } cases[] = {
      {"8 fields after an empty line", good + "\n" + eight,
       "wireguard dump line 3 has 8 fields, want 5 or 9"},
      {"10 fields", "\n\n\n" + Line({"wg1", kKeyC, "-", "-", "-", "0", "1", "2", "off", "x"}),
       "wireguard dump line 4 has 10 fields, want 5 or 9"},
      {"one field", good + "garbage\n", "wireguard dump line 2 has 1 fields, want 5 or 9"},
      {"handshake", Line({"wg1", kKeyC, "-", "-", "-", "soon", "1", "2", "off"}),
       R"(wireguard dump line 1 handshake: strconv.ParseInt: parsing "soon": invalid syntax)"},
      {"transfer_rx", Line({"wg1", kKeyC, "-", "-", "-", "0", "1e3", "2", "off"}),
       R"(wireguard dump line 1 transfer_rx: strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"transfer_tx", Line({"wg1", kKeyC, "-", "-", "-", "0", "1", "99999999999999999999", "off"}),
       "wireguard dump line 1 transfer_tx: strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range"},
      {"persistent_keepalive", Line({"wg1", kKeyC, "-", "-", "-", "0", "1", "2", "on"}),
       "wireguard dump line 1 persistent_keepalive: strconv.ParseInt: parsing \"on\": invalid "
       "syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = ParseDump(c.dump, Load(kStatusConfig), clock);
    // Must come before error() is read, which is undefined on a result that holds a value.
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace corvane::wireguard
