// The probes of links, addresses, ownership marks and bond state, and the small commands
// the link operations share.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/checks.h"
#include "network/linuxcmd/detail/links.h"

namespace corvane::linuxcmd {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The canonical form of a prefix text with its host bits kept ("2001:db8::1/64").
std::optional<std::string> CanonicalInterfacePrefix(std::string_view text) {
  // Text that does not parse gives nullopt, so AddressExists can pass in whatever word follows
  // "inet" without checking it first.
  auto prefix = netaddr::ParsePrefix(text);
  if (!prefix) return std::nullopt;
  return prefix->String();
}

// What `ip` says of a device that is not there.
bool IsMissingDevice(const base::Error& err) {
  // Absence is recognised by wording. A failure with other text, such as "Operation not
  // permitted", is no proof that the device is gone, and the callers pass it on as an error.
  const std::string& text = err.Text();
  return Contains(text, "does not exist") || Contains(text, "Cannot find device");
}

}  // namespace

// Success means the device is there, and a failure counts as false just when its text says the
// device is missing. The Ensure operations create a device on false, so an unclear failure must
// stay an error here.
std::expected<bool, base::Error> Adapter::LinkExists(const base::Context& ctx,
                                                     std::string_view name) const {
  auto out = Output(ctx, "ip", {"link", "show", "dev", std::string(name)});
  if (out) return true;
  if (IsMissingDevice(out.error())) return false;
  return std::unexpected(out.error());
}

// Needs `-d`, because the kind of port is part of the detailed output. A missing device is
// reported as being in no VRF rather than as an error.
std::expected<bool, base::Error> Adapter::InVRF(const base::Context& ctx,
                                                std::string_view name) const {
  auto out = Output(ctx, "ip", {"-d", "-o", "link", "show", "dev", std::string(name)});
  if (!out) {
    if (IsMissingDevice(out.error())) return false;
    return std::unexpected(out.error());
  }
  // The details name the kind of the master's port: "vrf_slave", "bridge_slave",
  // "bond_slave".
  for (std::string_view word : base::Fields(*out)) {
    if (word == "vrf_slave") return true;
  }
  return false;
}

// Unlike LinkExists, this reports a missing device as an error and leaves it to the caller to
// decide what that means.
std::expected<bool, base::Error> Adapter::AddressExists(const base::Context& ctx,
                                                        std::string_view name,
                                                        std::string_view address) const {
  auto out = Output(ctx, "ip", {"-o", "address", "show", "dev", std::string(name)});
  if (!out) return std::unexpected(out.error());
  const std::optional<std::string> wanted = CanonicalInterfacePrefix(address);
  if (!wanted) return false;
  // Whole prefixes only: "10.0.0.1/24" is not inside "inet 110.0.0.1/24", and the kernel's
  // IPv6 text matches however the caller wrote it.
  for (std::string_view line : base::Split(*out, '\n')) {
    const std::vector<std::string_view> fields = base::Fields(line);
    // The bound i + 1 keeps the word after "inet" in range even when "inet" ends the line.
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] != "inet" && fields[i] != "inet6") continue;
      // `wanted` holds a value by now, so a word that does not parse gives nullopt and cannot
      // compare equal.
      if (CanonicalInterfacePrefix(fields[i + 1]) == wanted) return true;
      // With `-o` each address has its own line, so nothing after the first "inet" or "inet6"
      // needs a look.
      break;
    }
  }
  return false;
}

std::string Adapter::SysClassNetPath(std::string_view name, std::string_view file) const {
  return SysClassNetDir() + "/" + std::string(name) + "/" + std::string(file);
}

// A device without an alias file is an ordinary unowned device, with an empty alias and `owned`
// false. A failed read is an error, so it cannot pass for "unowned".
std::expected<Adapter::Ownership, base::Error> Adapter::InterfaceOwned(
    std::string_view name) const {
  auto bytes = detail::ReadSysfsFile(SysClassNetPath(name, "ifalias"));
  if (!bytes)
    return std::unexpected(base::Errorf("read interface alias for %s: %w", name, bytes.error()));
  if (!*bytes) return Ownership{};
  Ownership ownership;
  // The marks are compared as whole strings, so the newline at the end of the sysfs text has to go
  // first.
  ownership.alias = std::string(base::TrimSpace(**bytes));
  // `owned` is true for a mark of whichever kind, which is enough for deletion. Callers that need
  // one kind or one table compare `alias` as well.
  ownership.owned = detail::IsOwnershipMark(ownership.alias);
  return ownership;
}

// Three signs must agree. For parent lan0, name br0 and id 20 these are "br0@lan0:", the word
// "vlan" and " id 20 ".
std::expected<bool, base::Error> Adapter::VLANInterfaceMatches(const base::Context& ctx,
                                                               std::string_view parent,
                                                               std::string_view name,
                                                               int64_t id) const {
  auto out = Output(ctx, "ip", {"-d", "-o", "link", "show", "dev", std::string(name)});
  if (!out) return std::unexpected(out.error());
  // The closing colon ends the parent's name, so lan0 does not match a device on lan01.
  const std::string head = std::string(name) + "@" + std::string(parent) + ":";
  bool vlan_word = false;
  for (std::string_view word : base::Fields(*out)) vlan_word = vlan_word || word == "vlan";
  // The blanks around the id keep 2 from matching " id 20 ".
  return Contains(*out, head) && vlan_word && Contains(*out, base::Sprintf(" id %d ", id));
}

std::expected<std::vector<std::string>, base::Error> Adapter::CurrentBondSlaves(
    std::string_view name) const {
  auto bytes = detail::ReadSysfsFile(SysClassNetPath(name, "bonding/slaves"));
  // For a bond, a missing file is an error, since an empty list would tell EnsureBond that nothing
  // is enslaved. A file that exists but is empty does give an empty list.
  if (bytes && !*bytes) bytes = std::unexpected(base::Error("no such file or directory"));
  if (!bytes)
    return std::unexpected(base::Errorf("read bond slaves for %s: %w", name, bytes.error()));
  std::vector<std::string> slaves;
  for (std::string_view slave : base::Fields(**bytes)) {
    // These names go back into `ip` commands when slaves are released, so they pass the same check
    // as a caller's names.
    if (auto valid = detail::ValidateInterfaceArg("bond slave", slave); !valid) {
      return std::unexpected(valid.error());
    }
    slaves.emplace_back(slave);
  }
  return slaves;
}

std::expected<bool, base::Error> Adapter::CurrentBondOptionsMatch(std::string_view name,
                                                                  std::string_view mode,
                                                                  int64_t interval) const {
  auto mode_bytes = detail::ReadSysfsFile(SysClassNetPath(name, "bonding/mode"));
  if (mode_bytes && !*mode_bytes)
    mode_bytes = std::unexpected(base::Error("no such file or directory"));
  if (!mode_bytes)
    return std::unexpected(base::Errorf("read bond mode for %s: %w", name, mode_bytes.error()));
  const std::vector<std::string_view> mode_fields = base::Fields(**mode_bytes);
  if (mode_fields.empty())
    return std::unexpected(base::Errorf("read bond mode for %s: empty mode", name));
  auto miimon_bytes = detail::ReadSysfsFile(SysClassNetPath(name, "bonding/miimon"));
  if (miimon_bytes && !*miimon_bytes)
    miimon_bytes = std::unexpected(base::Error("no such file or directory"));
  if (!miimon_bytes)
    return std::unexpected(base::Errorf("read bond miimon for %s: %w", name, miimon_bytes.error()));
  auto miimon = base::ParseInt(base::TrimSpace(**miimon_bytes));
  if (!miimon)
    return std::unexpected(base::Errorf("parse bond miimon for %s: %w", name, miimon.error()));
  // The mode file holds a name and a number, as in "802.3ad 4"; the name alone is compared.
  return mode_fields[0] == mode && *miimon == interval;
}

base::Status Adapter::SetInterfaceAlias(const base::Context& ctx, std::string_view name,
                                        std::string_view alias) const {
  return Run(ctx, "ip", {"link", "set", "dev", std::string(name), "alias", std::string(alias)});
}

// Creating and marking are two commands, so a failure between them has to be undone here. The
// caller gets the error of the marking, whatever the deletion returned.
base::Status Adapter::CreateMarked(const base::Context& ctx, std::string_view name,
                                   const std::vector<std::string>& create,
                                   std::string_view mark) const {
  if (auto created = Run(ctx, "ip", create); !created) return created;
  auto marked = SetInterfaceAlias(ctx, name, mark);
  if (!marked) {
    // An unmarked device would never be ours again: take it away while we still know.
    (void)Run(ctx, "ip", {"link", "delete", "dev", std::string(name)});
  }
  return marked;
}

base::Status Adapter::DisableReversePathFilter(const base::Context& ctx,
                                               std::string_view name) const {
  if (auto valid = detail::ValidateInterfaceArg("interface", name); !valid) return valid;
  // The name reaches the script only as $1.
  return Run(
      ctx, "sh",
      {"-c", "printf 0 > /proc/sys/net/ipv4/conf/$1/rp_filter", "vantel-rpf", std::string(name)});
}

}  // namespace corvane::linuxcmd
