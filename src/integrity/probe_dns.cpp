/*
 * Makes the name-related checks of a test: whether the router's own policy blocks the host, what
 * the operating system's resolver answers, and what a chosen trusted resolver answers over a given
 * path. The policy check only compares lists. The two lookups each derive a context with the probe
 * budget, collect addresses, and turn the outcome into a status with a detail or an error. The
 * system lookup blocks inside the C library, so it runs on a detached thread that shares a small
 * record with the waiting probe, and a process-wide counter limits those threads.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/netaddr/ip.h"
#include "config/config.h"
#include "config/dns_rules.h"
#include "integrity/classify.h"
#include "integrity/detail/dns_wire.h"
#include "integrity/detail/walk.h"
#include "integrity/error_texts.h"
#include "integrity/probes.h"
#include "integrity/sanitize.h"

namespace corvane::integrity {
namespace {

// System lookups still running after their probe gave up, at most; past that a lookup
// fails at once rather than piling up threads behind a hung resolver.
constexpr int kMaxPendingSystemLookups = 8;

// Shared by the lookup thread and the probe waiting for it, and freed when the later of the two
// lets go. `mu` guards the fields below it; the results are valid once `done` is true.
struct SystemLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int code = 0;
  int err = 0;
  std::vector<std::string> addresses;
};

// One counter for the whole process, so probes of concurrent tests draw on the same limit.
std::atomic<int>& PendingSystemLookups() {
  static std::atomic<int> pending{0};
  return pending;
}

// Runs on the lookup thread. The slow call and the conversion happen without the lock, which is
// taken only to publish the finished result.
void ResolveInto(const std::string& host, SystemLookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // Saved at once, before the conversion and freeaddrinfo can change it.
  const int err = errno;
  std::vector<std::string> addresses;
  for (const addrinfo* ai = list; code == 0 && ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      addresses.push_back(netaddr::AddrFrom4(bytes).String());
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      // An IPv4 address mapped into IPv6 is written in plain IPv4 form, as the branch above writes
      // it.
      addresses.push_back(netaddr::AddrFrom16(bytes).Unmap().String());
    }
  }
  if (list != nullptr) ::freeaddrinfo(list);
  std::lock_guard lock(lookup.mu);
  lookup.done = true;
  lookup.code = code;
  lookup.err = err;
  lookup.addresses = std::move(addresses);
  lookup.cv.notify_all();
}

// getaddrinfo cannot be interrupted, so it runs on a thread of its own that outlives a
// probe whose budget ran out; the number of such threads is capped.
std::expected<std::vector<std::string>, base::Error> ResolveSystem(const base::Context& ctx,
                                                                   const std::string& host) {
  const std::string prefix = "lookup " + host;
  // A spent budget asks nothing: a lookup answered from a local file could otherwise win
  // the race with the deadline.
  if (ctx.Err() ||
      Remaining(ctx, std::chrono::milliseconds(50)) <= std::chrono::milliseconds::zero()) {
    return std::unexpected(base::Error(prefix + ": " + std::string(kTextTimeout)));
  }
  std::atomic<int>& pending = PendingSystemLookups();
  // fetch_add returns the count before this lookup. With 7 pending it returns 7 and this becomes
  // the eighth; with 8 it is refused and the increment undone. Counting first keeps two probes
  // from both taking the last place.
  if (pending.fetch_add(1) >= kMaxPendingSystemLookups) {
    pending.fetch_sub(1);
    return std::unexpected(base::Error(prefix + ": too many pending system lookups"));
  }
  auto lookup = std::make_shared<SystemLookup>();
  try {
    // Host and record are captured by value because the thread may outlive this call. It gives its
    // place back only when getaddrinfo has returned, not when the probe gives up.
    std::thread([host, lookup] {
      ResolveInto(host, *lookup);
      PendingSystemLookups().fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread started, so nobody else would give the place back.
    pending.fetch_sub(1);
    return std::unexpected(base::Error(prefix + ": " + ErrnoText(EAGAIN)));
  }
  // Declared after `lookup`, so the mutex is unlocked before this reference to the record is
  // dropped.
  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    // Nothing signals the condition variable on cancellation, so waits of at most 50 ms bound the
    // delay in noticing it. Cancellation is reported with the timeout text too.
    const auto left = Remaining(ctx, std::chrono::milliseconds(50));
    if (left <= std::chrono::milliseconds::zero() || ctx.Err()) {
      return std::unexpected(base::Error(prefix + ": " + std::string(kTextTimeout)));
    }
    lookup->cv.wait_for(lock, left);
  }
  if (lookup->code != 0) {
    return std::unexpected(
        base::Error(prefix + ": " + ResolverErrorText(lookup->code, lookup->err)));
  }
  // Copied while the lock is still held.
  return lookup->addresses;
}

}  // namespace

// The allowlist is tested first, so a domain on both lists reports "ok". A block is a warning
// rather than a failure, and no packet is sent.
Check CheckLocalPolicy(std::string_view host, const config::Config& cfg) {
  Check check{.id = "local_policy", .label = "Local Policy", .status = std::string(kStatusOK)};
  const auto allowed = config::UniqueSortedDomains(cfg.dns.security.allowed_domains);
  if (MatchesDomainList(host, allowed)) {
    check.detail = "Domain is allowlisted by router DNS policy.";
  } else if (MatchesDomainList(host, config::EffectiveDNSBlockedDomains(cfg.dns))) {
    check.status = kStatusWarn;
    check.detail = "Domain is blocked by router DNS policy.";
  } else {
    check.detail = "No local DNS block matched.";
  }
  return check;
}

Check LookupSystemDNS(const base::Context& ctx, const std::string& host, const ProbeEnv& env) {
  Check check{.id = "dns_system", .label = "System DNS (default route)", .path = "system"};
  const auto start = std::chrono::steady_clock::now();
  const base::Context probe_ctx = ctx.WithTimeout(env.settings.probe_timeout);
  auto addresses = ResolveSystem(probe_ctx, host);
  probe_ctx.Cancel();
  check.duration_ms = ElapsedMs(start);
  if (!addresses) {
    detail::FailWith(check, addresses.error());
    return check;
  }
  check.addresses = UniqueStrings(*addresses);
  // A lookup can succeed and still bring no address; that counts as failed but has no error text
  // or kind.
  if (check.addresses.empty()) {
    check.status = kStatusFailed;
    check.detail = "No addresses returned.";
  } else {
    check.status = kStatusOK;
    check.detail = "OS resolver returned addresses. This check is not interface-bound.";
  }
  return check;
}

// The A and AAAA queries run one after the other on a single budget: if the first takes 4 of 5
// seconds, the second has 1 left.
Check LookupTrustedDNS(const base::Context& ctx, const std::string& host,
                       const std::string& resolver, const ProbePath& path, const ProbeEnv& env) {
  Check check = detail::PathCheck("dns_trusted_" + SafeID(resolver), "Trusted DNS " + resolver, "",
                                  path.id, path.interface);
  const auto start = std::chrono::steady_clock::now();
  const base::Context probe_ctx = ctx.WithTimeout(env.settings.probe_timeout);
  const Dialer dialer = DialerFor(path.interface, env);
  std::vector<std::string> addresses;
  std::optional<base::Error> first_error;
  for (const auto type : {detail::RecordType::kA, detail::RecordType::kAAAA}) {
    auto found = detail::QueryAddresses(probe_ctx, dialer, resolver, host, type);
    if (found) {
      addresses.insert(addresses.end(), found->begin(), found->end());
    } else if (!first_error) {
      // Only the first error is kept, so when both queries fail the A query's is reported.
      first_error = found.error();
    }
  }
  probe_ctx.Cancel();
  check.duration_ms = ElapsedMs(start);
  check.addresses = UniqueStrings(addresses);
  // One address is enough: an A answer makes the check "ok" even if the AAAA query failed, and
  // that error is dropped.
  if (!check.addresses.empty()) {
    check.status = kStatusOK;
    check.detail = "Resolver returned addresses.";
  } else if (first_error) {
    detail::FailWith(check, *first_error);
  } else {
    // Reached when both queries were answered without an address.
    check.status = kStatusFailed;
    check.detail = "No addresses returned.";
  }
  return check;
}

}  // namespace corvane::integrity
