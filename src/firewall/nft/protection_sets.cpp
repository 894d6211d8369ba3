// The runtime protection sets of the managed table: element checks and the one-line
// updates fed to nft.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "firewall/nft/apply.h"
#include "firewall/nft/detail/builder.h"
#include "security/reputation/reputation.h"

namespace corvane::nft {
namespace {

struct ProtectionSet {
  std::string_view name;
  bool v4 = false;
};

std::expected<ProtectionSet, base::Error> NormalizeProtectionSetName(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed == kProtectionSetV4) return ProtectionSet{kProtectionSetV4, true};
  if (trimmed == kProtectionSetV6) return ProtectionSet{kProtectionSetV6, false};
  return std::unexpected(base::Errorf("unsupported nftables protection set %q", name));
}

// An address becomes its host prefix; a prefix must have no host bits set; neither may be
// a default route, unspecified or multicast. The same rule as a reputation entry's.
std::expected<netaddr::Prefix, base::Error> ParseProtectionSetElement(std::string_view text,
                                                                      bool* v4) {
  auto entry = reputation::ParseEntry(text);
  if (!entry) return std::unexpected(entry.error());
  *v4 = entry->family == "ipv4";
  return entry->prefix;
}

// The canonical prefixes of the request, first occurrence first. An add also leaves out
// every prefix that another one covers: nft refuses a whole update that holds both. A
// delete names each element as the set holds it, so it keeps them all.
std::expected<std::vector<std::string>, base::Error> NormalizeProtectionSetElements(
    const ProtectionSet& set, const std::vector<std::string>& elements, bool drop_covered) {
  std::vector<netaddr::Prefix> prefixes;
  std::vector<std::string> canonical;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < elements.size(); ++i) {
    bool v4 = false;
    auto prefix = ParseProtectionSetElement(elements[i], &v4);
    if (!prefix) return std::unexpected(base::Errorf("elements[%d]: %w", i, prefix.error()));
    if (set.v4 && !v4) {
      return std::unexpected(
          base::Errorf("elements[%d]: IPv6 value does not belong in %s", i, set.name));
    }
    if (!set.v4 && v4) {
      return std::unexpected(
          base::Errorf("elements[%d]: IPv4 value does not belong in %s", i, set.name));
    }
    std::string text = prefix->String();
    if (!seen.insert(text).second) continue;
    canonical.push_back(std::move(text));
    prefixes.push_back(*prefix);
  }
  if (canonical.empty()) {
    return std::unexpected(base::Error("nftables protection set elements are required"));
  }
  if (!drop_covered) return canonical;
  const std::vector<std::string> uncovered = detail::CanonicalReputationElements(prefixes);
  const std::unordered_set<std::string_view> keep(uncovered.begin(), uncovered.end());
  std::erase_if(canonical, [&keep](const std::string& text) { return !keep.contains(text); });
  return canonical;
}

std::string JoinElements(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& element : elements) {
    if (!out.empty()) out += ", ";
    out += element;
  }
  return out;
}

}  // namespace

base::Status Applier::AddProtectionSetElements(const base::Context& ctx, std::string_view set_name,
                                               const std::vector<std::string>& elements) {
  return UpdateProtectionSetElements(ctx, "add", set_name, elements);
}

base::Status Applier::DeleteProtectionSetElements(const base::Context& ctx,
                                                  std::string_view set_name,
                                                  const std::vector<std::string>& elements) {
  return UpdateProtectionSetElements(ctx, "delete", set_name, elements);
}

base::Status Applier::UpdateProtectionSetElements(const base::Context& ctx, std::string_view action,
                                                  std::string_view set_name,
                                                  const std::vector<std::string>& elements) {
  if (action != "add" && action != "delete") {
    return std::unexpected(base::Errorf("unsupported nftables set update action %q", action));
  }
  auto set = NormalizeProtectionSetName(set_name);
  if (!set) return std::unexpected(set.error());
  auto canonical = NormalizeProtectionSetElements(*set, elements, action == "add");
  if (!canonical) return std::unexpected(canonical.error());
  const std::string update = base::Sprintf("%s element %s %s %s { %s }\n", action, kTableFamily,
                                           kTableName, set->name, JoinElements(*canonical));
  if (auto checked = Output(ctx, update, {"-c", "-f", "-"}); !checked) {
    return std::unexpected(
        base::Errorf("check nftables protection set update: %w", checked.error()));
  }
  if (auto applied = Output(ctx, update, {"-f", "-"}); !applied) {
    return std::unexpected(
        base::Errorf("apply nftables protection set update: %w", applied.error()));
  }
  return {};
}

}  // namespace corvane::nft
