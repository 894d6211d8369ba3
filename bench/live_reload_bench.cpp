// The changes a live router's supervised daemons take in place (testing/lab_reload.h), for the
// built daemon and, with CORVANE_BASELINE_BIN, another one after it: per step its API time,
// the LAN's pings to the VRRP gateway and the backup router's transitions, the LAN's DNS
// queries and NTP requests sent every 20 ms and those left unanswered after 200 ms, the
// longest time without an answer, whether unbound kept its cache, and the daemon's pid
// before and after. Needs root and the lab's programs; touches only the lab's namespaces.
//   CORVANE_BIN              the daemon (default build/release/src/cmd/corvane/corvane)
//   CORVANE_BASELINE_BIN     another daemon taken through the same steps after it
//   LIVE_RELOAD_RUNS         how many times each, alternating (default 1)
//   LIVE_RELOAD_SCENARIOS    those to run, comma-separated (default "vrrp,dns,ntp")
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/lab_reload.h"
#include "testing/netns_lab.h"

int main() {
  if (auto skip = corvane::testing::LabSkipReason()) {
    std::fprintf(stderr, "live-reload-bench: %s\n", skip->c_str());
    return 1;
  }
  const auto daemons = corvane::testing::LabBenchDaemons("build/release/src/cmd/corvane/corvane");
  const char* runs_text = std::getenv("LIVE_RELOAD_RUNS");
  const int runs = runs_text != nullptr ? std::max(1, std::atoi(runs_text)) : 1;
  const char* scenarios = std::getenv("LIVE_RELOAD_SCENARIOS");
  int failed = 0;
  for (int run = 1; run <= runs; ++run) {
    for (const auto& [who, path] : daemons) {
      std::printf("\n== %s (%s), run %d\n", who.c_str(), path.c_str(), run);
      auto result = corvane::testing::RunReload(
          {.daemon = path, .scenarios = scenarios != nullptr ? scenarios : "vrrp,dns,ntp"});
      if (!result) {
        std::printf("  failed: %s\n", result.error().Text().c_str());
        ++failed;
        continue;
      }
      for (const corvane::testing::ReloadStep& step : result->steps) {
        std::printf("%s\n", corvane::testing::FormatReloadStep(step).c_str());
      }
      std::fflush(stdout);
    }
  }
  return failed == 0 ? 0 : 1;
}
