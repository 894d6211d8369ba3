/*
 * Checks mesh normalisation by decoding JSON into configs, normalising, and comparing the result
 * with a second decoded document that holds the expected texts. One test covers a section with
 * padding in its text fields, the other a default section. Because both sides pass through the
 * same decoder, a difference comes from the normalisation.
 */
#include "config/mesh_rules.h"

#include <string_view>

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace corvane::config {
namespace {

// Strict decoding keeps a mistyped key in a test document from passing unnoticed.
MeshConfig DecodeMesh(std::string_view text) {
  auto mesh = json::Decode<MeshConfig>(text, json::Mode::kStrict);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value. The failure is recorded but not fatal, and the next line falls
  // back to a default config so the test can finish.
  EXPECT_TRUE(mesh.has_value()) << mesh.error().Text();
  return mesh.value_or(MeshConfig{});
}

// The padding mixes spaces, a tab and a newline. Blank entries shrink but stay: ports " 80 ", " ",
// "443" become "80", "", "443", and a lone blank group id becomes one empty string. The upper-case
// policy hash shows that lower-casing stops at the protocol.
TEST(NormalizeMeshConfig, TrimsTextsAndKeepsBlankListEntries) {
  const MeshConfig in = DecodeMesh(R"({"site_gateway": {
    "enabled": true,
    "emergency_disabled": true,
    "coordinator_url": " https://coord.example/ ",
    "coordinator_id": "\tcoord ",
    "router_gateway_id": " gw-1",
    "linked_peer_id": "peer-1\n",
    "mesh_interface": " wg-mesh ",
    "credentials": {"token": " s3cret ", "token_id": " t1 ", "token_name": " gw-1-token ",
                    "expires_at": " 2025-01-01T00:00:00Z "},
    "exported_networks": [{"network_id": " lan ", "enabled": true, "description": " Main "},
                          {"network_id": "  ", "enabled": false}],
    "policy": {
      "contract_version": " site-gateway.v1 ",
      "desired_policy_version": 5,
      "policy_hash": " ABCDEF ",
      "policy_hash_algorithm": " mesh-sha256-router-policy-resources-v1 ",
      "generated_at": " 2024-05-01T10:00:00Z ",
      "expires_at": " 2024-05-02T10:00:00Z ",
      "audit_correlation_id": " corr ",
      "resources": [
        {"id": " web ", "enabled": true, "name": " Web ", "description": " Intranet ",
         "network_id": " lan ", "host": " 192.168.1.20 ", "device_id": " dev ",
         "protocol": " TCP_UDP ", "ports": [" 80 ", " ", "443"], "allowed_group_ids": ["  "],
         "mesh_source_cidrs": [" 100.64.0.0/10 "]},
        {"id": "ping", "enabled": false, "network_id": "lan", "host": "192.168.1.1",
         "protocol": "ICMPv6"}
      ]
    }
  }})");
  // Protocol is the one enumeration lower-cased; the contract version keeps its form.
  const MeshConfig want = DecodeMesh(R"({"site_gateway": {
    "enabled": true,
    "emergency_disabled": true,
    "coordinator_url": "https://coord.example/",
    "coordinator_id": "coord",
    "router_gateway_id": "gw-1",
    "linked_peer_id": "peer-1",
    "mesh_interface": "wg-mesh",
    "credentials": {"token": "s3cret", "token_id": "t1", "token_name": "gw-1-token",
                    "expires_at": "2025-01-01T00:00:00Z"},
    "exported_networks": [{"network_id": "lan", "enabled": true, "description": "Main"},
                          {"network_id": "", "enabled": false}],
    "policy": {
      "contract_version": "site-gateway.v1",
      "desired_policy_version": 5,
      "policy_hash": "ABCDEF",
      "policy_hash_algorithm": "mesh-sha256-router-policy-resources-v1",
      "generated_at": "2024-05-01T10:00:00Z",
      "expires_at": "2024-05-02T10:00:00Z",
      "audit_correlation_id": "corr",
      "resources": [
        {"id": "web", "enabled": true, "name": "Web", "description": "Intranet",
         "network_id": "lan", "host": "192.168.1.20", "device_id": "dev",
         "protocol": "tcp_udp", "ports": ["80", "", "443"], "allowed_group_ids": [""],
         "mesh_source_cidrs": ["100.64.0.0/10"]},
        {"id": "ping", "enabled": false, "network_id": "lan", "host": "192.168.1.1",
         "protocol": "icmpv6"}
      ]
    }
  }})");
  // Kept to show below that the input is left untouched, which would fail if the function worked
  // on its argument instead of a copy.
  const MeshConfig copy = in;
  const MeshConfig got = NormalizeMeshConfig(in);
  // Comparing the encoded text makes a failure print both documents, where a struct mismatch would
  // be hard to read.
  EXPECT_EQ(json::Encode(got), json::Encode(want));
  EXPECT_EQ(in, copy);
  // Normalising a second time must change nothing, so applying it again to a stored section is
  // harmless.
  EXPECT_EQ(NormalizeMeshConfig(got), got);
}

TEST(NormalizeMeshConfig, EmptySectionStaysEmpty) {
  const MeshConfig got = NormalizeMeshConfig(MeshConfig{});
  EXPECT_EQ(got, MeshConfig{});
  // Pins the written form of an empty section: the gateway's enabled flag and the two nested
  // objects appear, and all other gateway keys are left out. Changing a write policy or the key
  // order in the field lists breaks this line.
  EXPECT_EQ(json::Encode(got),
            R"({"site_gateway":{"enabled":false,"credentials":{},"policy":{}}})");
}

}  // namespace
}  // namespace corvane::config
