// Which ports are WAN and LAN, the LAN gateway address and the LAN DHCP range.
#include <algorithm>
#include <limits>
#include <ostream>
#include <set>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "router/setup/steps.h"

namespace corvane::setup {

namespace {

// Settles the setup choices step by step, taking preset options where they exist and asking
// through the prompter otherwise. The interface choices work on a list without loopbacks: a preset
// or typed name is checked against it, a route-based guess needs the user's consent, and link-up
// detection compares two interface readings around a cable change. The WAN choice comes first,
// because the LAN choice leaves that port out of its suggestion. The address functions treat IPv4
// as 32-bit numbers, and the DHCP range is computed from the gateway and prefix length. Failures
// and unanswered prompts return as errors to the caller.
bool IsLoopback(const interfaces::Interface& iface) {
  // An entry without a name counts as loopback too, so PhysicalInterfaces drops it and a blank
  // name can match nothing there.
  if (iface.name.empty() || iface.name == "lo" || iface.link_state == "loopback") return true;
  return std::find(iface.flags.begin(), iface.flags.end(), "loopback") != iface.flags.end();
}

bool Has(const std::vector<interfaces::Interface>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const interfaces::Interface& i) { return i.name == name; });
}

// The answer to an interface question: "a" runs link-up detection, anything else names one.
std::expected<std::string, base::Error> InterfaceAnswer(
    const base::Context& ctx, Prompter& prompt, const Options& options,
    const std::vector<interfaces::Interface>& physical, std::string_view answer,
    std::string_view role) {
  // Only the exact text "a" starts detection, and the detected name must still be in the list the
  // caller holds, which was read before the cables moved.
  if (answer == "a") {
    auto detected = DetectLinkUp(ctx, prompt, options, role);
    if (!detected) return detected;
    return RequireInterface(physical, *detected, role);
  }
  if (answer.empty()) return std::unexpected(base::Errorf("%s interface is required", role));
  return RequireInterface(physical, answer, role);
}

uint32_t ToUint32(const netaddr::Addr& addr) {
  const auto b = addr.As4();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

std::string FromUint32(uint32_t v) {
  return netaddr::AddrFrom4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)})
      .String();
}

}  // namespace

// Removes loopbacks only, so virtual devices such as bridges stay in the list. Sorting by name
// makes the result independent of the order in which the system reported them.
std::vector<interfaces::Interface> PhysicalInterfaces(std::vector<interfaces::Interface> all) {
  std::erase_if(all, IsLoopback);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return all;
}

std::vector<interfaces::Interface> RemainingPhysicalInterfaces(
    const std::vector<interfaces::Interface>& physical, std::string_view name) {
  std::vector<interfaces::Interface> rest;
  for (const auto& iface : physical) {
    if (iface.name != name) rest.push_back(iface);
  }
  return rest;
}

// Returns the trimmed name, not the raw input, so " eth0 " from an option or a prompt is passed on
// as "eth0".
std::expected<std::string, base::Error> RequireInterface(
    const std::vector<interfaces::Interface>& physical, std::string_view name,
    std::string_view role) {
  const std::string trimmed(base::TrimSpace(name));
  if (Has(physical, trimmed)) return trimmed;
  return std::unexpected(
      base::Errorf("%s interface %q was not found among non-loopback interfaces", role, trimmed));
}

// Picks the interface of the IPv4 default route with the lowest metric. With eth0 at 100 and eth1
// at 200 the result is eth0; with both at 100 the choice is ambiguous and the result is empty, as
// it is without a default route.
std::optional<std::string> DetectWAN(const std::vector<routes::Route>& routes,
                                     const std::vector<interfaces::Interface>& physical) {
  int64_t lowest = std::numeric_limits<int64_t>::max();
  // A set, so several routes through the same interface at the lowest metric still count as one
  // candidate.
  std::set<std::string> at_lowest;
  for (const auto& r : routes) {
    if (r.destination != "0.0.0.0/0" || !Has(physical, r.interface)) continue;
    if (r.metric < lowest) {
      lowest = r.metric;
      at_lowest.clear();
    }
    if (r.metric == lowest) at_lowest.insert(r.interface);
  }
  if (at_lowest.size() != 1) return std::nullopt;
  return *at_lowest.begin();
}

std::expected<std::string, base::Error> ResolveWAN(
    const base::Context& ctx, Prompter& prompt, const Options& options,
    const std::vector<interfaces::Interface>& physical, const std::vector<routes::Route>& routes) {
  // A preset name that is not found ends in an error; it does not fall back to detection or
  // questions.
  if (!options.wan.empty()) return RequireInterface(physical, options.wan, "WAN");
  if (auto detected = DetectWAN(routes, physical)) {
    auto use = prompt.YesNo("Detected WAN interface " + *detected + ". Use it?", true);
    if (!use) return std::unexpected(use.error());
    if (*use) return *detected;
  }
  auto answer = prompt.Ask("WAN interface name, or 'a' for link-up auto-detect", "");
  if (!answer) return answer;
  return InterfaceAnswer(ctx, prompt, options, physical, *answer, "WAN");
}

std::expected<std::string, base::Error> ResolveLAN(
    const base::Context& ctx, Prompter& prompt, const Options& options,
    const std::vector<interfaces::Interface>& physical, std::string_view wan) {
  if (!options.lan.empty()) return RequireInterface(physical, options.lan, "LAN");
  const auto rest = RemainingPhysicalInterfaces(physical, wan);
  // A suggestion is made only when one port is left beside the WAN. Declining it leads to the open
  // question below.
  if (rest.size() == 1) {
    auto use = prompt.YesNo("Use " + rest.front().name + " as LAN?", true);
    if (!use) return std::unexpected(use.error());
    if (*use) return rest.front().name;
  }
  auto answer = prompt.Ask("LAN interface name, or 'a' for link-up auto-detect", "");
  if (!answer) return answer;
  return InterfaceAnswer(ctx, prompt, options, physical, *answer, "LAN");
}

// A known carrier state decides alone. Otherwise the first non-blank state decides, in this order:
// link state "down" with admin state "up" gives false, and the admin state is never consulted.
bool InterfaceIsUp(const interfaces::Interface& iface) {
  if (iface.carrier.has_value()) return *iface.carrier;
  for (const std::string* state : {&iface.link_state, &iface.oper_state, &iface.admin_state}) {
    const std::string_view trimmed = base::TrimSpace(*state);
    if (!trimmed.empty()) return base::AsciiLower(trimmed) == "up";
  }
  return false;
}

// Returns the ports that are up now and were not up before, sorted by name. If eth0 was up and
// eth1 down, and both are up afterwards, only eth1 is returned. A port missing from the first
// reading counts as not up.
std::vector<std::string> LinkUpChanges(const std::vector<interfaces::Interface>& before,
                                       const std::vector<interfaces::Interface>& after) {
  std::set<std::string> up_before;
  for (const auto& iface : before) {
    if (InterfaceIsUp(iface)) up_before.insert(iface.name);
  }
  std::vector<std::string> changed;
  for (const auto& iface : PhysicalInterfaces(after)) {
    if (InterfaceIsUp(iface) && !up_before.contains(iface.name)) changed.push_back(iface.name);
  }
  return changed;
}

std::expected<std::string, base::Error> DetectLinkUp(const base::Context& ctx, Prompter& prompt,
                                                     const Options& options,
                                                     std::string_view role) {
  prompt.out() << base::Sprintf("Unplug all candidate cables for %s detection.\n", role);
  // The first reading must follow the unplugging: a port whose link was already up would not show
  // as a change. The typed text is ignored; only a failed prompt matters.
  if (auto a = prompt.Ask("Press Enter after the cables are unplugged", ""); !a) return a;
  auto before = options.interfaces->List(ctx);
  if (!before) {
    return std::unexpected(
        base::Errorf("read interfaces before %s auto-detect: %w", role, before.error()));
  }
  prompt.out() << base::Sprintf("Plug the cable into the %s port now.\n", role);
  if (auto a = prompt.Ask("Press Enter after the link is up", ""); !a) return a;
  auto after = options.interfaces->List(ctx);
  if (!after) {
    return std::unexpected(
        base::Errorf("read interfaces after %s auto-detect: %w", role, after.error()));
  }
  const auto changed = LinkUpChanges(*before, *after);
  // Zero candidates mean no new link was seen, and several leave the port undecided, so both end
  // in an error instead of a guess.
  if (changed.size() != 1) {
    return std::unexpected(base::Errorf(
        "%s auto-detect found %d link-up candidates; enter the interface name manually", role,
        static_cast<int64_t>(changed.size())));
  }
  return changed.front();
}

std::string LANAddress::WithLength() const { return address + "/" + std::to_string(prefix); }

std::string LANAddress::Subnet() const {
  auto addr = netaddr::ParseAddr(address);
  if (!addr) return "";
  return netaddr::PrefixFrom(*addr, prefix).Masked().String();
}

base::Status ValidateLANPrefix(std::string_view address, int prefix) {
  auto addr = netaddr::ParseAddr(address);
  if (!addr || !addr->Is4()) {
    return std::unexpected(base::Error("LAN setup currently supports IPv4 gateway addresses only"));
  }
  // Checked before the mask is built, which keeps the shift below between 2 and 16 bits; a prefix
  // of 0 would shift a 32-bit value by 32, which is undefined.
  if (prefix < 16 || prefix > 30) {
    return std::unexpected(base::Error("LAN subnet prefix length must be between 16 and 30"));
  }
  const uint32_t value = ToUint32(*addr);
  const uint32_t mask = ~uint32_t{0} << (32 - prefix);
  if (value == (value & mask) || value == (value | ~mask)) {
    return std::unexpected(
        base::Error("LAN gateway IP must not be the network or broadcast address"));
  }
  return {};
}

std::expected<LANAddress, base::Error> ResolveLANAddress(Prompter& prompt, const Options& options) {
  auto answer = prompt.Ask("LAN gateway IP address", options.lan_ip);
  if (!answer) return std::unexpected(answer.error());
  const std::string text(base::TrimSpace(*answer));
  if (text.empty()) return std::unexpected(base::Error("LAN gateway IP address is required"));
  if (auto prefix = netaddr::ParsePrefix(text); prefix) {
    LANAddress lan{prefix->Addr().String(), prefix->Bits()};
    if (auto valid = ValidateLANPrefix(lan.address, lan.prefix); !valid) {
      return std::unexpected(valid.error());
    }
    return lan;
  }
  auto addr = netaddr::ParseAddr(text);
  if (!addr) {
    return std::unexpected(
        base::Errorf("LAN gateway IP address must be a valid IPv4 address: %w", addr.error()));
  }
  auto length = prompt.Ask("LAN subnet prefix length", std::to_string(options.lan_prefix));
  if (!length) return std::unexpected(length.error());
  auto bits = base::ParseInt(*length);
  if (!bits) {
    return std::unexpected(
        base::Errorf("LAN subnet prefix length must be a number: %w", bits.error()));
  }
  // Out-of-range numbers become -1 before the narrowing to int, so a huge input cannot wrap into a
  // valid length; ValidateLANPrefix then reports the allowed range.
  const int prefix = *bits < 0 || *bits > 128 ? -1 : static_cast<int>(*bits);
  LANAddress lan{addr->String(), prefix};
  if (auto valid = ValidateLANPrefix(lan.address, prefix); !valid) {
    return std::unexpected(valid.error());
  }
  return lan;
}

DHCPRange DefaultDHCPRange(const LANAddress& lan) {
  auto addr = netaddr::ParseAddr(lan.address);
  if (!addr || !addr->Is4() || lan.prefix < 16 || lan.prefix > 30) return {};
  const uint32_t gateway = ToUint32(*addr);
  const uint32_t size = uint32_t{1} << (32 - lan.prefix);
  const uint32_t network = gateway & ~(size - 1);
  uint32_t first = network + 1;
  uint32_t last = network + size - 2;
  // Offsets count from the network address, so a /16 also gets only +100 to +250. A /26 has 64
  // addresses and gets +10 to +57; smaller subnets use every host address, from +1 to the one
  // before broadcast.
  if (size >= 256) {
    first = network + 100;
    last = network + 250;
  } else if (size >= 64) {
    first = network + 10;
    last = network + size - 7;
  }
  // Moves an end of the range off the gateway. In a /30 with the gateway at +1, first moves to +2
  // and equals last, leaving one address to lease.
  if (gateway == first) ++first;
  if (gateway == last) --last;
  return {FromUint32(first), FromUint32(last)};
}

}  // namespace corvane::setup
