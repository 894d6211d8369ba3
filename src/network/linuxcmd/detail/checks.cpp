/*
 * Vets text and numbers meant for network commands, returning either success or an error whose
 * text names the argument and its problem. Most text checks first pass through a shared test for
 * blank or padded values, then hand the value to the address or prefix parser and narrow the
 * result by family or host bits. The weighted route check is built from the single-argument ones,
 * adding the position of the next hop to their labels. Separately, a text search sorts failed
 * commands into those whose object was already absent. Nothing here keeps state, so calls may come
 * in any order.
 */
#include "network/linuxcmd/detail/checks.h"

#include <array>
#include <string>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "host/linuxid/interface_name.h"

namespace corvane::linuxcmd::detail {
namespace {

using base::Fail;

// The two checks every text argument starts with, in this order.
base::Status RequiredUntrimmed(std::string_view label, std::string_view value) {
  std::string_view trimmed = base::TrimSpace(value);
  // A value of blanks alone is reported as missing, not as badly spaced, because this test comes
  // first.
  if (trimmed.empty()) return Fail(base::Sprintf("%s is required", label));
  if (trimmed.size() != value.size()) {
    return Fail(base::Sprintf("%s must not contain leading or trailing whitespace", label));
  }
  return {};
}

bool HasHostBits(const netaddr::Prefix& prefix) { return prefix.Masked() != prefix; }

// The iproute2 and kernel texts of an absent route, rule, address, table or device.
constexpr std::array<std::string_view, 6> kMissingObjectTexts = {
    "RTNETLINK answers: No such process",
    "RTNETLINK answers: No such file or directory",
    "RTNETLINK answers: Cannot assign requested address",
    "FIB table does not exist",
    "Cannot find device",
    // iproute2 6.1 for an address that is not there: "Error: ipv4: Address not found."
    "Address not found",
};

}  // namespace

base::Status ValidateInterfaceArg(std::string_view label, std::string_view name) {
  if (auto valid = linuxid::ValidateInterfaceName(name); !valid) {
    return Fail(base::Sprintf("%s %s", label, valid.error().Text()));
  }
  return {};
}

base::Status ValidateIPv4Arg(std::string_view label, std::string_view value) {
  if (auto present = RequiredUntrimmed(label, value); !present) return present;
  auto addr = netaddr::ParseAddr(value);
  if (!addr) return Fail(base::Sprintf("%s must be a valid IP address", label));
  if (!addr->Is4()) return Fail(base::Sprintf("%s must be an IPv4 address", label));
  return {};
}

base::Status ValidateOptionalIPv4Arg(std::string_view label, std::string_view value) {
  if (base::TrimSpace(value).empty()) return {};
  return ValidateIPv4Arg(label, value);
}

base::Status ValidateCIDRArg(std::string_view label, std::string_view value) {
  if (auto present = RequiredUntrimmed(label, value); !present) return present;
  if (!netaddr::ParsePrefix(value)) {
    return Fail(base::Sprintf("%s must be a valid CIDR prefix", label));
  }
  return {};
}

base::Status ValidateRouteDestinationArg(std::string_view value) {
  if (auto present = RequiredUntrimmed("destination", value); !present) return present;
  if (value == "default") return {};
  auto prefix = netaddr::ParsePrefix(value);
  if (!prefix) return Fail("destination must be default or a valid CIDR prefix");
  // Host bits are tested before the family, so 2001:db8::1/64 is refused for its host bits and
  // 2001:db8::/64 for being IPv6.
  if (HasHostBits(*prefix)) return Fail("destination CIDR prefix must have host bits set to zero");
  if (!prefix->Addr().Is4()) return Fail("destination IPv6 routes are not supported yet");
  return {};
}

base::Status ValidateRouteSelectorArg(std::string_view label, std::string_view value,
                                      bool optional) {
  // Spacing is tested before emptiness, the reverse of RequiredUntrimmed: two blanks fail here
  // even when the selector is optional, and only a truly empty value can be left out.
  if (base::TrimSpace(value).size() != value.size()) {
    return Fail(base::Sprintf("%s must not contain leading or trailing whitespace", label));
  }
  if (value.empty()) {
    if (optional) return {};
    return Fail(base::Sprintf("%s is required", label));
  }
  if (value == "any" || value == "all" || value == "default") return {};
  const std::string ipv6 = base::Sprintf("%s IPv6 policy routing is not supported yet", label);
  // A bare address is settled here in either family, so the prefix parser below sees only values
  // that are not addresses.
  if (auto addr = netaddr::ParseAddr(value)) return addr->Is4() ? base::Status{} : Fail(ipv6);
  auto prefix = netaddr::ParsePrefix(value);
  if (!prefix) {
    return Fail(base::Sprintf("%s must be all, any, an IP address, or a CIDR prefix", label));
  }
  if (HasHostBits(*prefix)) {
    return Fail(base::Sprintf("%s CIDR prefix must have host bits set to zero", label));
  }
  if (!prefix->Addr().Is4()) return Fail(ipv6);
  return {};
}

base::Status ValidateMetricArg(int64_t metric) {
  if (metric < 0 || metric > 65535) return Fail("metric must be between 0 and 65535");
  return {};
}

base::Status ValidatePolicyTablePriority(int64_t table, int64_t priority) {
  if (table < 100 || table > 32767) return Fail("table must be between 100 and 32767");
  // Linux keeps its own rules for the main and default tables at 32766 and 32767, so an accepted
  // priority is consulted before both.
  if (priority < 100 || priority > 32765) return Fail("priority must be between 100 and 32765");
  return {};
}

base::Status ValidateWeightedDefaultRoute(
    int64_t metric, const std::vector<WeightedDefaultRouteNexthop>& nexthops) {
  if (auto valid = ValidateMetricArg(metric); !valid) return valid;
  // The shared range check lets 0 through, so it is refused separately: -1 gets the range message,
  // 0 gets this one.
  if (metric == 0) return Fail("metric must be greater than zero");
  if (nexthops.empty()) return Fail("weighted default route requires at least one nexthop");
  for (size_t i = 0; i < nexthops.size(); ++i) {
    const WeightedDefaultRouteNexthop& hop = nexthops[i];
    const auto index = static_cast<int64_t>(i);
    if (auto valid =
            ValidateInterfaceArg(base::Sprintf("nexthop[%d] interface", index), hop.interface);
        !valid) {
      return valid;
    }
    if (auto valid = ValidateIPv4Arg(base::Sprintf("nexthop[%d] gateway", index), hop.gateway);
        !valid) {
      return valid;
    }
    // The kernel carries a next hop's weight as weight minus one in eight bits, so 256 is the
    // largest that fits, stored as 255.
    if (hop.weight < 1 || hop.weight > 256) {
      return Fail(base::Sprintf("nexthop[%d] weight must be between 1 and 256", index));
    }
  }
  return {};
}

base::Status ValidateSysctlKeyArg(std::string_view key) {
  if (auto present = RequiredUntrimmed("sysctl key", key); !present) return present;
  if (key.find("..") != std::string_view::npos) {
    return Fail("sysctl key must not contain consecutive dots");
  }
  for (char c : key) {
    // A slash is refused too, so a key has to use the dotted form, as in net.ipv4.ip_forward.
    if (!base::IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-') {
      return Fail("sysctl key may contain only ASCII letters, digits, '.', '_' and '-'");
    }
  }
  return {};
}

bool IsMissingIPObjectError(const base::Error& err) {
  const std::string& text = err.Text();
  for (std::string_view missing : kMissingObjectTexts) {
    // The known text may stand anywhere, since an error can carry the command and other output
    // around it.
    if (text.find(missing) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvane::linuxcmd::detail
