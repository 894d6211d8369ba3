#include "config/network_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::config {
namespace {

NetworkConfig Network(std::string id, std::string name, std::string role) {
  NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(name);
  network.interface.role = std::move(role);
  return network;
}

// Each answer is the network that a walk in list order would find first.
TEST(NetworkIndex, FirstNetworkWinsAsInAWalk) {
  const std::vector<NetworkConfig> networks = {
      Network("wan", "", "wan"),       // 0: no interface name, never found
      Network("eth2", "eth1", "wan"),  // 1: id of one network, name of another
      Network("wan", "eth2", "wan"),   // 2
      Network("lan", "eth3", "lan"),   // 3
      Network("wan", "eth4", "wan"),   // 4: a later duplicate id
  };
  const NetworkIndex all(networks);
  const NetworkIndex wan(networks, "wan");
  const struct {
    const char* name;
    const NetworkConfig* got;
    const NetworkConfig* want;
  } cases[] = {
      {"id skips the network without name", all.ByID("wan"), &networks[2]},
      {"interface", all.ByInterface("eth2"), &networks[2]},
      {"either: id of the earlier network", all.ByIDOrInterface("eth2"), &networks[1]},
      {"either: name only", all.ByIDOrInterface("eth3"), &networks[3]},
      {"role filter", wan.ByIDOrInterface("lan"), nullptr},
      {"role filter keeps wan", wan.ByInterface("eth4"), &networks[4]},
      {"unknown", all.ByIDOrInterface("eth9"), nullptr},
      {"empty name never matches", all.ByInterface(""), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace corvane::config
