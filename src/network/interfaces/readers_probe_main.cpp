// Test program: runs every host reader in the network namespace it was started in (where
// `ip netns exec` mounts that namespace's own /sys) and prints their records as JSON.
#include <cstdio>
#include <string>

#include "access/inventory/inventory.h"
#include "base/json/codec.h"
#include "devices/neighbors/neighbors.h"
#include "network/conntrack/conntrack.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"

namespace {

template <typename T>
void Print(const char* name, const std::expected<T, corvane::base::Error>& result) {
  if (result) {
    std::printf("%s %s\n", name, corvane::json::Encode(*result).c_str());
  } else {
    std::printf("%s error %s\n", name, result.error().Text().c_str());
  }
}

}  // namespace

int main() {
  const auto ctx = corvane::base::Context::Background();
  corvane::interfaces::OSReader interfaces;
  Print("interfaces", interfaces.List(ctx));
  Print("counters", interfaces.ListCounters(ctx));
  corvane::routes::OSReader routes;
  Print("routes", routes.List(ctx));
  Print("rules", routes.ListRules(ctx));
  corvane::neighbors::OSReader neighbors;
  Print("neighbors", neighbors.ListNeighbors(ctx));
  corvane::conntrack::OSReader conntrack;
  Print("conntrack", conntrack.ListReport(ctx, 0));
  corvane::inventory::OSReader inventory;
  Print("inventory", inventory.Snapshot(ctx, interfaces));
  return 0;
}
