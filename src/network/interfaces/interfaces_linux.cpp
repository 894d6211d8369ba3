// The kernel's interface and address lists, through getifaddrs and the interface ioctls.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "network/interfaces/interfaces.h"

namespace corvane::interfaces {
namespace {

// strerrordesc_np ignores the locale, so the message stays the same on every host; lower case lets
// it follow a prefix, as in "getifaddrs: permission denied".
std::string ErrnoText(int err) { return base::AsciiLower(strerrordesc_np(err)); }

// One freeifaddrs call releases every node with the names and addresses it points to, so nothing
// may keep a pointer into the list after its owner is gone.
struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::expected<std::unique_ptr<ifaddrs, IfaddrsFree>, base::Error> ReadIfaddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(base::Error("getifaddrs: " + ErrnoText(errno)));
  return std::unique_ptr<ifaddrs, IfaddrsFree>(list);
}

// The two sets of bits differ in position, so each one is translated and kernel flags outside
// these five are dropped: 0x1003 (up, broadcast, multicast) becomes 1 + 2 + 16 = 19.
uint32_t FlagsOf(unsigned int raw) {
  uint32_t flags = 0;
  if ((raw & IFF_UP) != 0) flags |= kFlagUp;
  if ((raw & IFF_BROADCAST) != 0) flags |= kFlagBroadcast;
  if ((raw & IFF_LOOPBACK) != 0) flags |= kFlagLoopback;
  if ((raw & IFF_POINTOPOINT) != 0) flags |= kFlagPointToPoint;
  if ((raw & IFF_MULTICAST) != 0) flags |= kFlagMulticast;
  return flags;
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    uint32_t m = 0;
    std::memcpy(&m, &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr, 4);
    return std::popcount(m);
  }
  if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    for (int i = 0; i < 16; ++i) bits += std::popcount(static_cast<unsigned>(m[i]));
  }
  return bits;
}

}  // namespace

std::expected<std::vector<HostInterface>, base::Error> ListHostInterfaces() {
  auto list = ReadIfaddrs();
  if (!list) return std::unexpected(list.error());
  std::vector<HostInterface> out;
  std::unordered_map<std::string, size_t> seen;
  // The socket serves only as a handle for the MTU ioctl. If it can't be opened, the interfaces
  // are still listed, with an MTU of 0.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* a = list->get(); a != nullptr; a = a->ifa_next) {
    // Link-layer entries carry the index and hardware address; an interface's IP entries are
    // skipped here.
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) {
      continue;
    }
    const std::string name(a->ifa_name);
    if (!seen.emplace(name, out.size()).second) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    HostInterface h{.index = ll->sll_ifindex, .name = name, .flags = FlagsOf(a->ifa_flags)};
    // sll_addr holds 8 bytes while sll_halen may report a longer address, so the copy is capped.
    h.hardware_addr.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
    // An all-zero address, such as loopback's, is reported as no address.
    if (std::ranges::all_of(h.hardware_addr, [](uint8_t b) { return b == 0; })) {
      h.hardware_addr.clear();
    }
    if (fd >= 0) {
      ifreq req{};
      // Copying one byte less than the zeroed field keeps the name terminated.
      std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
      if (ioctl(fd, SIOCGIFMTU, &req) == 0) h.mtu = req.ifr_mtu;
    }
    out.push_back(std::move(h));
  }
  if (fd >= 0) ::close(fd);
  return out;
}

// Takes a new snapshot on each call and matches by name alone. An interface without addresses, or
// one that has since vanished, gives an empty vector, not an error.
std::expected<std::vector<std::string>, base::Error> ListHostAddresses(const HostInterface& iface) {
  auto list = ReadIfaddrs();
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> out;
  for (ifaddrs* a = list->get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr || iface.name != a->ifa_name) continue;
    netaddr::Addr addr;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      addr = netaddr::AddrFrom4(b);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr, 16);
      addr = netaddr::AddrFrom16(b);
    } else {
      continue;
    }
    out.push_back(addr.String() + "/" + std::to_string(PrefixLength(a->ifa_netmask)));
  }
  return out;
}

}  // namespace corvane::interfaces
