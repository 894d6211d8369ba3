// LabProber: a client of the router lab's LAN that keeps asking the router, to count what a
// change leaves unanswered. In a process of its own inside the LAN namespace (the lab forks,
// so the test process keeps no thread), every `interval` it sends a DNS query for the next
// of its names (a socket of its own each, as a stub resolver does, over the server's
// family), a query on one TCP connection it keeps open (connecting anew once the server
// closed or reset it), a DHCP renewal of its lease (a REQUEST unicast to the server), a
// DISCOVER for each of its MACs and, when asked to, an NTP client request, and counts what
// came back within `timeout`; over IPv6 it also looks, each time, whether the client still
// holds its address of a prefix and a default route. The counts live in memory the test
// reads at any time. Test-only.
//
//   auto prober = testing::LabProber::Start(*lab, {.server = "10.77.0.1", ...});
//   const testing::ProbeCounts before = (*prober)->Counts();
//   ... a change ...
//   const testing::ProbeCounts during = (*prober)->Counts() - before;
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/netns_lab.h"
#include "testing/shared_memory.h"

namespace corvane::testing {

struct ProbedName {
  std::string name;
  // The address it must answer with ("0.0.0.0", or alternatives: "0.0.0.0|192.0.2.99"), an
  // A record or, written as IPv6 addresses, an AAAA record (the question's type); empty: any
  // answer to an A question.
  std::string want;
};

struct ProberOptions {
  int lan = 0;
  std::string server;                      // the router's LAN address, IPv4 or IPv6
  std::vector<ProbedName> names;           // asked in turn
  std::string client_address;              // the lease the client renews; empty: no renewals
  std::string client_mac;                  // its hardware address, "02:..."
  std::string client_hostname = {};        // the name its renewals ask for; empty: none
  std::vector<std::string> discover_macs;  // a DISCOVER for each; empty: none
  bool ntp = false;                        // an NTP request to the server's port 123 too
  ProbedName tcp_name = {};                // asked on the kept TCP connection; empty: none
  std::chrono::milliseconds interval{20};
  std::chrono::milliseconds timeout{200};
  // An IPv6 prefix ("2001:db8:100:1::/64") of which the client's eth0 must keep an address,
  // with a default route through eth0, at every look; empty: no looks.
  std::string watched_prefix = {};
};

// What the looks at the client's own IPv6 configuration found.
struct ClientLooks {
  uint64_t looks = 0;
  uint64_t without_address = 0;  // no address of the watched prefix on eth0
  uint64_t without_route = 0;    // no IPv6 default route through eth0
};

// What one kind of probe met, since the start or between two readings.
struct ProbeKind {
  uint64_t sent = 0;
  uint64_t answered = 0;    // within the timeout
  uint64_t unanswered = 0;  // past it
  uint64_t wrong = 0;       // answered, but not with what it must be
  // The longest time without an answer while probes went out, and the slowest answer; both
  // since the last ResetWorst.
  std::chrono::microseconds longest_hole{0};
  std::chrono::microseconds slowest{0};
  // When the longest hole ended (the answer that ended it, or the last look while it lasted).
  std::chrono::system_clock::time_point longest_hole_end{};
};

// What the DNS queries for one of the names met.
struct NameProbes {
  uint64_t sent = 0;
  uint64_t unanswered = 0;
  uint64_t wrong = 0;
};
inline constexpr size_t kMaxProbedNames = 8;

struct ProbeCounts {
  ProbeKind dns = {}, renew = {}, discover = {}, ntp = {}, tcp = {};
  std::array<NameProbes, kMaxProbedNames> names = {};  // the DNS queries per name, in its order
  ClientLooks client = {};
  // What ended the kept TCP connection: a reset (or a refused write), or the server's close.
  uint64_t tcp_resets = 0;
  uint64_t tcp_closes = 0;
  // Differences of the running counts; the worst figures are the later reading's.
  friend ProbeCounts operator-(const ProbeCounts& later, const ProbeCounts& earlier);
};

namespace detail {

// The counts of one kind of probe, and everything the prober's process shares with the test.
struct ProbeCounters {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> unanswered{0};
  std::atomic<uint64_t> wrong{0};
  std::atomic<int64_t> hole_us{0};
  std::atomic<int64_t> hole_end_us{0};  // wall-clock microseconds since the epoch
  std::atomic<int64_t> slowest_us{0};
};
inline constexpr size_t kMaxProbedMACs = 4;
struct ProberShared {
  std::atomic<bool> stop{false};
  ProbeCounters dns, renew, discover, ntp, tcp;
  std::atomic<uint64_t> tcp_resets{0};
  std::atomic<uint64_t> tcp_closes{0};
  // The MACs to DISCOVER for, the first `macs` of them written, and the last OFFER to each.
  std::array<std::array<uint8_t, 6>, kMaxProbedMACs> mac{};
  std::atomic<size_t> macs{0};
  std::array<std::atomic<uint32_t>, kMaxProbedMACs> offers{};
  struct NameCounters {
    std::atomic<uint64_t> sent{0}, unanswered{0}, wrong{0};
  };
  std::array<NameCounters, kMaxProbedNames> names{};
  std::atomic<bool> wrong_taken{false};
  std::array<char, 200> first_wrong{};
  std::atomic<uint64_t> looks{0}, without_address{0}, without_route{0};
};

}  // namespace detail

class LabProber {
 public:
  // Starts the prober in LAN `options.lan` of `lab`, which must outlive it. Fails without
  // forking while the test process runs other threads, or with more than kMaxProbedNames.
  [[nodiscard]] static std::expected<std::unique_ptr<LabProber>, base::Error> Start(
      const RouterLab& lab, ProberOptions options);
  LabProber(const LabProber&) = delete;
  LabProber& operator=(const LabProber&) = delete;
  // Stops the prober's process.
  ~LabProber();

  [[nodiscard]] ProbeCounts Counts() const;
  // Starts the holes and the slowest answers afresh, for the next step's figures.
  void ResetWorst();
  // From now on also a DISCOVER for `mac` each time ("02:..."); false when it cannot be read
  // or the prober has its most MACs already.
  bool Discover(const std::string& mac);
  // The address the last OFFER to `mac` (one it DISCOVERs for) held; "" before one came.
  [[nodiscard]] std::string LastOffer(const std::string& mac) const;
  // The first answer that was not what it must be, as "<name>: <answer>"; "" when none was.
  [[nodiscard]] std::string FirstWrong() const;

  using Shared = detail::ProberShared;

 private:
  explicit LabProber(SharedMemory<Shared> shared) : shared_(std::move(shared)) {}
  SharedMemory<Shared> shared_;
  std::vector<std::string> discover_macs_;
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
