/*
 * Measures plain TCP reachability by connecting to each address on one port until one accepts, and
 * reports the winner in a single Check.
 */
#include <chrono>

#include "integrity/detail/walk.h"
#include "integrity/probes.h"

namespace corvane::integrity {

Check ProbeTCP(const base::Context& ctx, const std::vector<std::string>& addresses,
               const std::string& port, const ProbePath& path, const ProbeEnv& env) {
  Check check = detail::PathCheck("tcp_" + port, "TCP " + port, "tcp", path.id, path.interface);
  if (addresses.empty()) {
    check.status = kStatusSkipped;
    check.detail = detail::kNoAddresses;
    return check;
  }
  const auto start = std::chrono::steady_clock::now();
  const base::Context probe_ctx = ctx.WithTimeout(env.settings.probe_timeout);
  const Dialer dialer = DialerFor(path.interface, env);
  // Only the connect counts: no data is sent and fd is dropped when the lambda returns.
  auto won = detail::WalkAddresses(addresses, start, check, [&](const std::string& address) {
    auto fd = dialer.Dial(probe_ctx, "tcp", JoinHostPort(address, port));
    if (!fd) return base::Status(std::unexpected(fd.error()));
    return base::Status();
  });
  probe_ctx.Cancel();
  // Without a winner, the check goes back as WalkAddresses left it; with one, the duration also
  // covers the failed attempts before it.
  if (won) {
    check.status = kStatusOK;
    check.detail = "Connection established to " + JoinHostPort(*won, port) + ".";
    check.addresses = {*won};
    check.duration_ms = ElapsedMs(start);
  }
  return check;
}

}  // namespace corvane::integrity
