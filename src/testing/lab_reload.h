// The changes of a live router's supervised daemons that their own reload takes, each in a
// lab of its own with the built daemon in live mode, measured from the LAN:
//   vrrp: the router the VRRP master of 10.77.0.254 (VRID 51, priority 150) and a second
//     router on the LAN segment (RouterLab::AddLanPeer) running a plain keepalived as its
//     backup (priority 100); a LAN client pings the address every 20 ms while a second group
//     (VRID 52) is added, its advert interval changed and the group removed. Per step (5 s
//     at least after the apply, longer than the backup waits before it takes over): the
//     pings lost, the backup's transitions of group 51, how often the client's MAC of the
//     gateway changed, keepalived's pid before and after.
//   dns: unbound in use (plain upstreams with DNS64, each answering 30 ms after a query, so
//     that unbound is answering some whenever a change comes), a LAN client asking the
//     router every 20 ms (200 ms to answer) for names unbound has to ask upstream, while a
//     second upstream is added and removed. Per step: the queries unanswered (and the names
//     they asked) and the longest time without an answer, unbound's pid, and whether a name
//     unbound had cached is answered without a new query upstream.
//   ntp: chronyd (told not to steer the clock, which the lab shares with the host) serving
//     the LAN, a LAN client sending an NTP request every 20 ms while an NTP server is added
//     and removed. Per step: the requests unanswered, chronyd's pid.
// Shared by the host test that holds the daemon to them and the bench that prints them for
// two builds. Test-only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/lab_ping.h"
#include "testing/lab_prober.h"

namespace corvane::testing {

struct ReloadStep {
  std::string scenario = {};  // "vrrp", "dns" or "ntp"
  std::string name = {};
  int status = 0;           // of the apply
  double api_seconds = 0;   // the apply and its confirmation
  std::string daemon = {};  // "keepalived", "unbound", "chronyd"
  int64_t pid_before = 0;
  int64_t pid_after = 0;
  ProbeKind probes = {};      // dns: the DNS queries; ntp: the NTP requests
  PingResult pings = {};      // vrrp: the pings to the gateway
  int64_t transitions = 0;    // vrrp: the backup's state changes of the unchanged group
  int64_t gateway_moves = 0;  // vrrp: how often the LAN client's MAC of the gateway changed
  bool cache_kept = false;    // dns: the cached name answered, not asked upstream again
  // dns: the names whose queries were not all answered right, "probe2.example.net 23/28
  // unanswered, 0 wrong", comma-separated; empty when none.
  std::string names_missed = {};
  bool in_effect = false;
  std::string effect = {};  // what was looked at, or why the step failed
};

struct ReloadOptions {
  std::string daemon;                      // the built daemon
  std::string scenarios = "vrrp,dns,ntp";  // those to run
};

struct ReloadRun {
  std::vector<ReloadStep> steps;
  std::string output;  // what the daemons wrote
};

// Runs the scenarios; an error when a lab, the daemon or its base configuration could not be
// had at all (a step whose change failed is reported in its figures).
[[nodiscard]] std::expected<ReloadRun, base::Error> RunReload(const ReloadOptions& options);

// One line of figures per step, for a log or the bench.
[[nodiscard]] std::string FormatReloadStep(const ReloadStep& step);

}  // namespace corvane::testing
