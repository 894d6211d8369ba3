// The operator's changes of a live router in the lab, each measured by a LAN client that keeps
// asking (LabProber), with a kept DNS-over-TCP connection and a lease that asks for the name
// of a DNS host: the built daemon in live mode applies the lab's configuration with a DNS
// host, then a DNS host, a static lease, a firewall rule and a rollback that differs in one
// DNS host; then the same with the DNS shield's 200,000 names from two feeds (its first
// refresh among the steps), every question type about a blocked name, a refresh that
// changes one name, an apply that adds one managed blocked name, a sinkhole address and its
// end; the daemon killed at each point of a block-list change and started again, the second
// dnsmasq killed during one, one on a full /run and the next with room. Each step's figures:
// its API time, what the client's DNS queries, TCP queries, DHCP renewals and DISCOVERs met,
// dnsmasq's pid before and after, and whether the change is in effect (the name answers, the
// lease is offered, the rule is there, the rolled-back name is gone, a blocked name answers
// its sinkhole, nothing of a turnover is left); last, the daemon's restart, whose start-up
// reconcile finds dnsmasq running on its very texts. The upstream is a stub that counts what
// reaches it. Over IPv6 the router takes its LAN prefix from the WAN's delegation and the
// client asks the router's address of it through a DNS host and a change of the block list,
// keeping its own address and default route from the router's advertisements. Shared by the
// host tests that hold the daemon to them and the bench that prints them for two builds.
// Test-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/lab_prober.h"

namespace corvane::testing {

struct ContinuityStep {
  std::string name;
  bool block_list = false;  // the step changes the block list (a restart of dnsmasq)
  // The change's own request as curl timed it (the apply of a plan and its apply, not the
  // plan), or the step's whole time where it is no request.
  double api_seconds = 0;
  ProbeCounts probes = {};
  int64_t pid_before = 0;
  int64_t pid_after = 0;
  // Where the step watches the first instance go down and come back (the second instance
  // killed): from its end to the end of the DNS's longest hole; zero where that hole ended
  // before the first instance went down, or nothing was watched.
  std::chrono::microseconds first_restart{0};
  bool in_effect = false;
  std::string effect = {};  // what was looked at, or why the step failed
};

enum class IPFamily { kIPv4, kIPv6 };

struct ContinuityOptions {
  std::string daemon;  // the built daemon
  bool shield = true;  // the shield's steps after the base ones (IPv4 only)
  // With the shield: the daemon killed at each point of a block-list change's turnover and
  // started again, the second instance killed during one, and one on a full /run.
  bool faults = true;
  // The daemon of an earlier build, which runs the steps up to the shield's refresh before
  // this one takes its data and /run over; empty: this one throughout.
  std::string previous = {};
  // The family the client asks the router over; kIPv6 runs the IPv6 steps alone.
  IPFamily family = IPFamily::kIPv4;
};

struct ContinuityRun {
  std::vector<ContinuityStep> steps;
  std::string output;  // what the daemons wrote, the first one's and the restarted one's
};

// Runs the steps in a lab of their own; an error when the lab, the daemon or a step's request
// could not be made at all (a step whose change failed is reported in its figures).
[[nodiscard]] std::expected<ContinuityRun, base::Error> RunContinuity(
    const ContinuityOptions& options);

// One line of figures per step, for a log or the bench.
[[nodiscard]] std::string FormatStep(const ContinuityStep& step);

}  // namespace corvane::testing
