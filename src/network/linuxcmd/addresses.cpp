// Static addresses and the MTU.
#include <string>

#include "base/netaddr/ip.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/checks.h"

namespace corvane::linuxcmd {
namespace {

base::Status CheckAddressArgs(std::string_view interface, std::string_view address) {
  if (auto valid = detail::ValidateInterfaceArg("interface", interface); !valid) return valid;
  return detail::ValidateCIDRArg("address", address);
}

// sysctl reads the dots of a key as separators, so a name holding one ("eth0.20") needs
// the key in its slash form.
std::string PromoteSecondariesKey(std::string_view interface) {
  const std::string name(interface);
  if (name.find('.') == std::string::npos) return "net.ipv4.conf." + name + ".promote_secondaries";
  return "net/ipv4/conf/" + name + "/promote_secondaries";
}

}  // namespace

base::Status Adapter::EnsureAddress(const base::Context& ctx, std::string_view interface,
                                    std::string_view address) {
  if (auto valid = CheckAddressArgs(interface, address); !valid) return valid;
  return Run(ctx, "ip",
             {"address", "replace", std::string(address), "dev", std::string(interface)});
}

base::Status Adapter::RemoveAddress(const base::Context& ctx, std::string_view interface,
                                    std::string_view address) {
  if (auto valid = CheckAddressArgs(interface, address); !valid) return valid;
  auto present = AddressExists(ctx, interface, address);
  if (!present) {
    // `ip address show` of a missing device says only that it "does not exist".
    const std::string& text = present.error().Text();
    if (detail::IsMissingIPObjectError(present.error()) ||
        text.find("does not exist") != std::string::npos) {
      return {};
    }
    return std::unexpected(present.error());
  }
  if (!*present) return {};
  auto prefix = netaddr::ParsePrefix(address);
  if (prefix && prefix->Addr().Is4()) {
    // With the kernel's default, deleting the primary address also deletes the secondaries
    // of its subnet, such as the address that is replacing it.
    if (auto promote = Run(ctx, "sysctl", {"-w", PromoteSecondariesKey(interface) + "=1"});
        !promote) {
      return promote;
    }
  }
  auto removed = DeleteIPObjectIfExists(
      ctx, {"address", "del", std::string(address), "dev", std::string(interface)});
  if (!removed) return std::unexpected(removed.error());
  return {};
}

base::Status Adapter::EnsureMTU(const base::Context& ctx, std::string_view interface, int64_t mtu) {
  if (auto valid = detail::ValidateInterfaceArg("interface", interface); !valid) return valid;
  if (mtu < 576 || mtu > 9000) {
    return std::unexpected(base::Error("mtu must be between 576 and 9000"));
  }
  return Run(ctx, "ip", {"link", "set", "dev", std::string(interface), "mtu", std::to_string(mtu)});
}

}  // namespace corvane::linuxcmd
