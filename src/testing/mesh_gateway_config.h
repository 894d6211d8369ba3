// A configuration of the tests of the mesh site gateway: the built-in default with an
// enabled gateway linked to a coordinator, exporting the default LAN and holding no
// policy. Header-only.
#pragma once

#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"

namespace corvane::testing {

// Coordinator "coord-1" at https://coordinator.example.net, router gateway "gw-1", linked
// peer "peer-1", mesh interface "wg-mesh", "lan" exported; normalised.
inline config::Config LinkedMeshGatewayConfig() {
  config::Config cfg = config::Normalize(config::Default());
  config::MeshSiteGatewayConfig& g = cfg.mesh.site_gateway;
  g.enabled = true;
  g.coordinator_url = "https://coordinator.example.net";
  g.coordinator_id = "coord-1";
  g.router_gateway_id = "gw-1";
  g.linked_peer_id = "peer-1";
  g.mesh_interface = "wg-mesh";
  g.exported_networks = {{.network_id = "lan", .enabled = true, .description = ""}};
  return cfg;
}

}  // namespace corvane::testing
