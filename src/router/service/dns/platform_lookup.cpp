// The platform resolver as the fallback. getaddrinfo cannot be cancelled, so it runs on a
// detached thread that a caller whose context ends stops waiting for.
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "integrity/error_texts.h"
#include "router/service/dns/lookup.h"

namespace corvane::service {
namespace {

using AddrsResult = std::expected<std::vector<netaddr::Addr>, base::Error>;

// unique_ptr skips the deleter for null, so a failed getaddrinfo that left no list frees nothing.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// Blocks for as long as the C library takes, which is why PlatformLookupIPAddr runs it through
// RunAbandonable.
AddrsResult GetAddrInfo(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* raw = nullptr;
  // Cleared before and saved right after the call, so that the error text is not built from a
  // value an earlier call left behind.
  errno = 0;
  const int code = ::getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  const int err = errno;
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (code != 0) {
    return std::unexpected(
        base::Errorf("lookup %s: %w", name, base::Error(integrity::ResolverErrorText(code, err))));
  }
  std::vector<netaddr::Addr> addrs;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // The length is checked before a whole sockaddr is copied; the copy into a local avoids
    // reading fields through a cast pointer.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin{};
      std::copy_n(reinterpret_cast<const uint8_t*>(ai->ai_addr), sizeof sin,
                  reinterpret_cast<uint8_t*>(&sin));
      std::array<uint8_t, 4> bytes{};
      std::copy_n(reinterpret_cast<const uint8_t*>(&sin.sin_addr), 4, bytes.begin());
      addrs.push_back(netaddr::AddrFrom4(bytes));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6{};
      std::copy_n(reinterpret_cast<const uint8_t*>(ai->ai_addr), sizeof sin6,
                  reinterpret_cast<uint8_t*>(&sin6));
      std::array<uint8_t, 16> bytes{};
      std::copy_n(sin6.sin6_addr.s6_addr, 16, bytes.begin());
      netaddr::Addr addr = netaddr::AddrFrom16(bytes);
      std::array<char, IF_NAMESIZE> zone{};
      // A scoped address gets its interface name as zone, for example fe80::1%eth0. If the index
      // has no name, or the zoned form is invalid, the address stays without a zone.
      if (sin6.sin6_scope_id != 0 && ::if_indextoname(sin6.sin6_scope_id, zone.data()) != nullptr) {
        netaddr::Addr zoned = addr.WithZone(zone.data());
        if (zoned.IsValid()) addr = zoned;
      }
      addrs.push_back(addr);
    }
  }
  return addrs;
}

// Shared by the caller and the lookup thread; whichever leaves last frees it.
struct Pending {
  // Guards `result`, which the lookup thread writes and the caller reads.
  std::mutex mu;
  // Empty until the lookup has returned; this is how the caller tells a finished lookup from an
  // abandoned one.
  std::optional<AddrsResult> result;
};

}  // namespace

// `lookup` must own all it uses, because its thread can outlive this call and the caller's
// variables.
AddrsResult RunAbandonable(const base::Context& ctx, std::function<AddrsResult()> lookup) {
  if (auto ended = ctx.Err()) return std::unexpected(*ended);
  auto pending = std::make_shared<Pending>();
  // Ends with the caller's context, or when the lookup has its result.
  const base::Context done = ctx.WithCancel();
  try {
    std::thread([pending, done, lookup = std::move(lookup)] {
      AddrsResult result = lookup();
      {
        // The result is stored before Cancel wakes the caller, who would otherwise find none; the
        // lock is released first so the caller need not wait for it.
        std::lock_guard lock(pending->mu);
        pending->result = std::move(result);
      }
      done.Cancel();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(base::Errorf("start lookup thread: %s", e.what()));
  }
  // The hour is no limit, only the length of one wait; the loop ends when `done` does.
  while (!done.WaitFor(std::chrono::hours(1))) {
  }
  std::lock_guard lock(pending->mu);
  // A result that is already there wins, even if the context has ended meanwhile.
  if (pending->result) return std::move(*pending->result);
  if (auto ended = ctx.Err()) return std::unexpected(*ended);
  return std::unexpected(base::Error("lookup thread ended without a result"));
}

AddrsResult PlatformLookupIPAddr(const base::Context& ctx, std::string_view name) {
  // The name is copied because the view may dangle once the lookup is abandoned.
  return RunAbandonable(ctx, [name = std::string(name)] { return GetAddrInfo(name); });
}

}  // namespace corvane::service
