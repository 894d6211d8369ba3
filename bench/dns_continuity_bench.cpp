// The LAN's DNS and DHCP through an operator's changes of a live router (testing/
// lab_continuity.h), for the built daemon and, with CORVANE_BASELINE_BIN, another one after
// it: per step its API time, the DNS queries, DHCP renewals and DISCOVERs a LAN client sent
// every 20 ms and those left unanswered after 200 ms, the longest time without an answer,
// dnsmasq's pid before and after, and whether the change is in effect. Needs root and the
// lab's programs; touches only the lab's namespaces.
//   CORVANE_BIN            the daemon (default build/release/src/cmd/corvane/corvane)
//   CORVANE_BASELINE_BIN   another daemon taken through the same steps after it
//   DNS_CONTINUITY_RUNS    how many times each (default 1)
//   DNS_CONTINUITY_OUTPUT  a file for the daemons' output, "-<who>-<run>" added
//   DNS_CONTINUITY_FAMILY  "ipv6": the client asks over IPv6, with the prefix from the WAN's
//                          delegation (the IPv6 steps alone)
//   DNS_CONTINUITY_UPGRADE_FROM  a daemon of an earlier build that runs the first steps before
//                          each daemon takes its data and /run over (an upgrade)
//   DNS_CONTINUITY_FAULTS  0 leaves out the daemon's kills, the second dnsmasq's and /run full
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/lab_continuity.h"
#include "testing/netns_lab.h"

int main() {
  if (auto skip = corvane::testing::LabSkipReason()) {
    std::fprintf(stderr, "dns-continuity-bench: %s\n", skip->c_str());
    return 1;
  }
  const auto daemons = corvane::testing::LabBenchDaemons("build/release/src/cmd/corvane/corvane");
  const char* runs_text = std::getenv("DNS_CONTINUITY_RUNS");
  const int runs = runs_text != nullptr ? std::max(1, std::atoi(runs_text)) : 1;
  const char* family_text = std::getenv("DNS_CONTINUITY_FAMILY");
  const bool ipv6 = family_text != nullptr && std::string(family_text) == "ipv6";
  int failed = 0;
  for (int run = 1; run <= runs; ++run) {
    for (const auto& [who, path] : daemons) {
      std::printf("\n== %s (%s), run %d\n", who.c_str(), path.c_str(), run);
      std::printf("%-38s %7s  %-18s %-8s %-34s %-19s %-19s %s\n", "step", "api",
                  "dns unanswered/sent", "", "tcp unanswered/sent, ends", "renewals", "discovers",
                  "dnsmasq pid, effect");
      const char* previous = std::getenv("DNS_CONTINUITY_UPGRADE_FROM");
      const char* faults = std::getenv("DNS_CONTINUITY_FAULTS");
      auto result = corvane::testing::RunContinuity(
          {.daemon = path,
           .shield = !ipv6,
           .faults = faults == nullptr || std::string(faults) != "0",
           .previous = previous != nullptr ? previous : "",
           .family = ipv6 ? corvane::testing::IPFamily::kIPv6 : corvane::testing::IPFamily::kIPv4});
      if (!result) {
        std::printf("  failed: %s\n", result.error().Text().c_str());
        ++failed;
        continue;
      }
      for (const corvane::testing::ContinuityStep& step : result->steps) {
        std::printf("%s\n", corvane::testing::FormatStep(step).c_str());
      }
      if (const char* output = std::getenv("DNS_CONTINUITY_OUTPUT")) {
        std::ofstream(std::string(output) + "-" + who + "-" + std::to_string(run))
            << result->output;
      }
      std::fflush(stdout);
    }
  }
  return failed == 0 ? 0 : 1;
}
