/*
 * Checks the policy hash and the normalisation against fixed texts and digests as well as against
 * each other. A golden policy pins the path from JSON text through canonical form to digest. Two
 * tables of small changes to one base policy then show which differences must leave the hash alone
 * and which must change it. Sort order and the normalised copy have tests of their own. The
 * helpers Decode and Hash record a failure and return an empty value, so a test runs on after one.
 */
#include "mesh/policy.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/json/codec.h"

namespace corvane::mesh {
namespace {

// SHA-256 of the four bytes "null".
constexpr std::string_view kNullHash =
    "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";

// error() is reached only when decoding failed, because gtest evaluates a streamed message only
// for a failing check. The empty policy returned then hashes like null, so look at this recorded
// failure before any hash mismatch after it.
DesiredPolicy Decode(std::string_view text) {
  auto policy = json::Decode<DesiredPolicy>(text, json::Mode::kStrict);
  EXPECT_TRUE(policy.has_value()) << policy.error().Text();
  return policy.value_or(DesiredPolicy{});
}

std::string Hash(const DesiredPolicy& policy) {
  auto hash = PolicyHash(policy);
  EXPECT_TRUE(hash.has_value()) << hash.error().Text();
  return hash.value_or("");
}

// Digests a text without going through the code under test, so an expected value does not depend
// on the function it checks.
std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

// Listed out of id order, with blanks, upper-case protocol, blank list entries, a
// description, characters the encoder must escape and a non-ASCII letter.
constexpr std::string_view kGoldenPolicy = R"({
  "contract_version": "site-gateway.v1",
  "router_gateway_id": "gw-1",
  "desired_policy_version": 7,
  "policy_hash_algorithm": "mesh-sha256-router-policy-resources-v1",
  "resources": [
    {"id": " nas ", "enabled": true, "name": " Büro NAS ", "description": "not hashed",
     "network_id": " lan ", "host": "192.168.1.10", "protocol": "TCP",
     "ports": [" 445 ", "", "8000-8080"], "allowed_group_ids": [],
     "mesh_source_cidrs": ["100.64.0.0/10", "  "]},
    {"id": "cam", "enabled": false, "name": "Cam <front> & back", "network_id": "lan",
     "device_id": "dev-cam", "protocol": " ICMP ", "allowed_group_ids": ["ops"]}
  ]
})";

// What both sides hash for kGoldenPolicy: sorted by id, keys in the contract's order,
// ports null when there are none, an empty host written, an empty device id left out.
constexpr std::string_view kGoldenCanonical =
    R"([{"id":"cam","name":"Cam \u003cfront\u003e \u0026 back","network_id":"lan",)"
    R"("target_address":"","target_device_id":"dev-cam","protocol":"icmp","ports":null,)"
    R"("allowed_group_ids":["ops"],"enabled":false},)"
    R"({"id":"nas","name":"Büro NAS","network_id":"lan","target_address":"192.168.1.10",)"
    R"("protocol":"tcp","ports":["445","8000-8080"],"mesh_source_cidrs":["100.64.0.0/10"],)"
    R"("enabled":true}])";

// sha256 of kGoldenCanonical, computed outside the code under test.
constexpr std::string_view kGoldenHash =
    "e0c419a01e83e6bf1083cef832b718aea94138871cb37d74f42286f73ba3a223";

TEST(PolicyHash, MatchesGoldenCanonicalText) {
  // Checks the two constants against each other first. If the golden text is edited without its
  // digest, the test stops here and does not point at PolicyHash.
  ASSERT_EQ(Sha256Hex(kGoldenCanonical), kGoldenHash);

  // The same two resources written by hand in canonical form, nas before cam, so that
  // CoordinatorPolicyHash still has to sort them.
  std::vector<RouterGatewayPolicyResource> canonical(2);
  canonical[0].id = "nas";
  canonical[0].name = "Büro NAS";
  canonical[0].network_id = "lan";
  canonical[0].target_address = "192.168.1.10";
  canonical[0].protocol = "tcp";
  canonical[0].ports = {"445", "8000-8080"};
  canonical[0].mesh_source_cidrs = {"100.64.0.0/10"};
  canonical[0].enabled = true;
  canonical[1].id = "cam";
  canonical[1].name = "Cam <front> & back";
  canonical[1].network_id = "lan";
  canonical[1].target_device_id = "dev-cam";
  canonical[1].protocol = "icmp";
  canonical[1].allowed_group_ids = {"ops"};

  // The record's field list is the peer's wire form: key order and write policies.
  EXPECT_EQ(json::Encode(std::vector{canonical[1], canonical[0]}), kGoldenCanonical);

  // Takes the whole path from raw JSON: " nas " is trimmed, "TCP" lowered and the blank port
  // dropped before hashing.
  EXPECT_EQ(Hash(Decode(kGoldenPolicy)), kGoldenHash);
  auto direct = CoordinatorPolicyHash(canonical);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, kGoldenHash);
}

TEST(PolicyHash, NoResourcesHashesNull) {
  EXPECT_EQ(Hash(DesiredPolicy{}), kNullHash);
  // An empty list and a missing one decode to the same value, so both must give the digest of null
  // and not that of [].
  EXPECT_EQ(Hash(Decode(R"({"contract_version":"site-gateway.v1","resources":[]})")), kNullHash);
  auto direct = CoordinatorPolicyHash({});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, kNullHash);
}

// The starting point for both mutation tables. web has every resource field but device_id, while
// dns has a device_id but no host, description, groups or sources, so the tables can touch present
// and absent values.
DesiredPolicy BasePolicy() {
  return Decode(R"({
    "contract_version": "site-gateway.v1",
    "coordinator_id": "coord",
    "router_gateway_id": "gw-1",
    "linked_peer_id": "peer-1",
    "desired_policy_version": 3,
    "generated_at": "2024-05-01T10:00:00Z",
    "expires_at": "2024-05-02T10:00:00Z",
    "audit_correlation_id": "corr-1",
    "resources": [
      {"id": "web", "enabled": true, "name": "Web", "description": "intranet",
       "network_id": "lan", "host": "192.168.1.20", "protocol": "tcp", "ports": ["443"],
       "allowed_group_ids": ["staff"], "mesh_source_cidrs": ["100.64.0.0/10"]},
      {"id": "dns", "enabled": false, "name": "DNS", "network_id": "lan",
       "device_id": "resolver", "protocol": "udp", "ports": ["53"]}
    ]
  })");
}

struct Mutation {
  const char* name;
  std::function<void(DesiredPolicy&)> change;
};

TEST(PolicyHash, IgnoresNonCanonicalDifferences) {
  const std::string base = Hash(BasePolicy());
  const Mutation cases[] = {
      {"resources reordered", [](auto& p) { std::swap(p.resources[0], p.resources[1]); }},
      {"description changed", [](auto& p) { p.resources[0].description = "other"; }},
      {"policy fields changed",
       [](auto& p) {
         // Nothing outside resources enters the hash, not even policy_hash itself or the algorithm
         // name.
         p.desired_policy_version = 9;
         p.coordinator_id = "other";
         p.router_gateway_id = "gw-2";
         p.linked_peer_id = "peer-2";
         p.generated_at = "2025-01-01T00:00:00Z";
         p.expires_at = "";
         p.audit_correlation_id = "corr-2";
         p.policy_hash = "abc";
         p.policy_hash_algorithm = "";
       }},
      {"blanks around texts",
       [](auto& p) {
         auto& r = p.resources[0];
         // Puts a space and a tab before each text and a newline after it: "tcp" becomes "
         // \ttcp\n" and must trim back. The loop runs over pointers so that it changes the policy
         // itself.
         for (auto* s : {&r.id, &r.name, &r.network_id, &r.host, &r.protocol}) {
           *s = " \t" + *s + "\n";
         }
         r.ports[0] = " 443 ";
         // U+00A0 is a no-break space, so trimming has to cover Unicode blanks and not just ASCII
         // ones.
         p.resources[1].device_id = "\u00a0resolver ";
       }},
      {"protocol upper case", [](auto& p) { p.resources[0].protocol = "TCP"; }},
      {"blank list entries",
       [](auto& p) {
         p.resources[0].ports.push_back(" ");
         p.resources[0].allowed_group_ids.insert(p.resources[0].allowed_group_ids.begin(), "");
         p.resources[0].mesh_source_cidrs.push_back("\t");
         // dns has no groups; a list holding only a blank must shrink to empty, and its key then
         // vanishes from the canonical text.
         p.resources[1].allowed_group_ids = {"  "};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh policy for each case, so that one change cannot mask or build on another.
    DesiredPolicy p = BasePolicy();
    c.change(p);
    EXPECT_EQ(Hash(p), base);
  }
}

TEST(PolicyHash, ChangesWithEveryHashedField) {
  const std::string base = Hash(BasePolicy());
  // Each case edits one value, and together they cover the ten fields of
  // RouterGatewayPolicyResource, ports twice. A field added there needs a case here, or its
  // absence from the hash would go unnoticed.
  const Mutation cases[] = {
      {"enabled", [](auto& p) { p.resources[1].enabled = true; }},
      {"port", [](auto& p) { p.resources[0].ports[0] = "8443"; }},
      {"ports one entry to none", [](auto& p) { p.resources[1].ports.clear(); }},
      {"group", [](auto& p) { p.resources[0].allowed_group_ids[0] = "admins"; }},
      {"source prefix", [](auto& p) { p.resources[0].mesh_source_cidrs[0] = "100.64.1.0/24"; }},
      {"host", [](auto& p) { p.resources[0].host = "192.168.1.21"; }},
      {"device id", [](auto& p) { p.resources[1].device_id = "resolver-2"; }},
      {"name", [](auto& p) { p.resources[0].name = "Web2"; }},
      {"network id", [](auto& p) { p.resources[0].network_id = "opt1"; }},
      {"protocol", [](auto& p) { p.resources[1].protocol = "tcp_udp"; }},
      {"id", [](auto& p) { p.resources[1].id = "dns2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesiredPolicy p = BasePolicy();
    c.change(p);
    EXPECT_NE(Hash(p), base);
  }
}

TEST(CoordinatorPolicyHash, SortsByIdBytes) {
  // Byte order: upper case before lower, a proper prefix first, UTF-8 last.
  auto resource = [](const char* id) {
    RouterGatewayPolicyResource r;
    r.id = id;
    r.protocol = "icmp";
    return r;
  };
  // B is 0x42 and a is 0x61, so B leads. The prefix a comes before a-b and ab, and '-' (0x2d) puts
  // a-b ahead of ab. The first UTF-8 byte of é is 0xc3, above any ASCII letter.
  const std::vector<RouterGatewayPolicyResource> sorted = {
      resource("B"), resource("a"), resource("a-b"), resource("ab"), resource("b"), resource("é")};
  const std::vector<RouterGatewayPolicyResource> shuffled = {sorted[5], sorted[3], sorted[1],
                                                             sorted[0], sorted[4], sorted[2]};
  auto want = CoordinatorPolicyHash(sorted);
  auto got = CoordinatorPolicyHash(shuffled);
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_EQ(*got, *want);
  // Ties the order to the one listed above. Comparing got with want alone would also pass if both
  // were sorted by some other rule.
  EXPECT_EQ(*want, Sha256Hex(json::Encode(sorted)));
}

TEST(NormalizeDesiredPolicy, TrimsAndDropsBlankEntries) {
  const DesiredPolicy in = Decode(R"({
    "contract_version": " Site-Gateway.V1 ",
    "coordinator_id": " coord ",
    "router_gateway_id": "\tgw-1",
    "linked_peer_id": "peer-1 ",
    "desired_policy_version": 4,
    "policy_hash": " ABC ",
    "policy_hash_algorithm": " mesh-sha256-router-policy-resources-v1 ",
    "generated_at": " 2024-05-01T10:00:00Z ",
    "expires_at": " 2024-05-02T10:00:00Z ",
    "audit_correlation_id": " corr ",
    "resources": [
      {"id": " web ", "enabled": true, "name": " Web ", "description": " Intranet ",
       "network_id": " lan ", "host": " 192.168.1.20 ", "device_id": " dev ",
       "protocol": " TCP_UDP ", "ports": [" 80 ", " ", "443"], "allowed_group_ids": ["  "],
       "mesh_source_cidrs": ["", " 100.64.0.0/10 "]}
    ]
  })");
  // allowed_group_ids is missing because its only entry was blank. The contract version keeps its
  // capitals, and description is trimmed although it is not hashed.
  const DesiredPolicy want = Decode(R"({
    "contract_version": "Site-Gateway.V1",
    "coordinator_id": "coord",
    "router_gateway_id": "gw-1",
    "linked_peer_id": "peer-1",
    "desired_policy_version": 4,
    "policy_hash": "ABC",
    "policy_hash_algorithm": "mesh-sha256-router-policy-resources-v1",
    "generated_at": "2024-05-01T10:00:00Z",
    "expires_at": "2024-05-02T10:00:00Z",
    "audit_correlation_id": "corr",
    "resources": [
      {"id": "web", "enabled": true, "name": "Web", "description": "Intranet",
       "network_id": "lan", "host": "192.168.1.20", "device_id": "dev",
       "protocol": "tcp_udp", "ports": ["80", "443"], "mesh_source_cidrs": ["100.64.0.0/10"]}
    ]
  })");
  // Taken before the call, so the later comparison can show that the input was not changed.
  const DesiredPolicy copy = in;
  const DesiredPolicy got = NormalizeDesiredPolicy(in);
  EXPECT_EQ(json::Encode(got), json::Encode(want));
  EXPECT_EQ(in, copy);
  // A second pass must change nothing; PolicyHash relies on this when it is given a policy that is
  // already normalised.
  EXPECT_EQ(NormalizeDesiredPolicy(got), got);
}

}  // namespace
}  // namespace corvane::mesh
