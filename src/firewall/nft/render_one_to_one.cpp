// One-to-one NAT: one external address bound to one internal host for every protocol, in
// both directions, with optional reflection.
#include <optional>
#include <utility>

#include "base/format.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// The guarded texts of one entry. `wan` and `external` are empty when the WAN network is
// unknown (then only the reflection masquerade line is written).
struct Entry {
  std::string wan;
  // Written as the nft keyword before `saddr` and `daddr` and after `dnat` and `snat`, so entries
  // without a family are dropped before they reach a callback.
  std::string family;
  std::string external;
  std::string internal;
  std::string reflection;  // quoted interface set, or empty
};

// Has three outcomes: an error for text that cannot be written, `nullopt` for an entry that needs
// no rules, or a filled `Entry`.
std::expected<std::optional<Entry>, base::Error> EntryLines(const Builder& b,
                                                            const config::OneToOneNATRule& rule,
                                                            const std::string& path) {
  if (!rule.enabled) return std::nullopt;
  Entry e;
  e.family = OneToOneNATFamily(rule);
  if (e.family.empty()) return std::nullopt;
  const NetworkRef* wan = b.NetworkForSelector(rule.interface);
  std::vector<Ident> reflection;
  if (rule.reflection) reflection = b.ReflectionSourceInterfaces(rule.internal_address);
  // With neither a WAN nor reflection interfaces no line could be written, so the entry is dropped
  // before its addresses are checked.
  if (wan == nullptr && reflection.empty()) return std::nullopt;

  if (wan != nullptr) {
    auto quoted = QuotedValue(wan->interface.text, wan->interface.path);
    if (!quoted) return std::unexpected(quoted.error());
    e.wan = std::move(*quoted);
    // Read only when the WAN is known, because the lines that use the external address are skipped
    // otherwise. The internal address appears in each line and is therefore always read.
    auto external = FamilyAddressText(rule.external_address, e.family, path + ".external_address");
    if (!external) return std::unexpected(external.error());
    e.external = std::move(*external);
  }
  auto internal = FamilyAddressText(rule.internal_address, e.family, path + ".internal_address");
  if (!internal) return std::unexpected(internal.error());
  e.internal = std::move(*internal);
  if (!reflection.empty()) {
    auto set = QuotedSet(reflection);
    if (!set) return std::unexpected(set.error());
    e.reflection = std::move(*set);
  }
  return e;
}

template <typename Write>
base::Status EachEntry(const Builder& b, Write write) {
  const auto& rules = b.cfg->nat.one_to_one;
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string path = base::Sprintf("nat.one_to_one[%d]", i);
    auto e = EntryLines(b, rules[i], path);
    if (!e) return std::unexpected(e.error());
    // `e` is an optional inside an expected: the check above handles the error, this one the entry
    // without rules, and `**e` below reaches the entry itself.
    if (!*e) continue;
    const std::string id_path = path + ".id";
    // Captures the loop's locals by reference, so it is valid only while `write` runs. Callbacks
    // supply just the leading word, and the rule's id and its path are filled in here.
    auto comment = [&](std::string_view word) { return Comment(word, rules[i].id, id_path); };
    if (auto status = write(**e, comment); !status) return status;
  }
  return {};
}

}  // namespace

std::string OneToOneNATFamily(const config::OneToOneNATRule& rule) {
  const std::string r = NatFamily(rule.family);
  const std::string i = FamilyForAddress(rule.internal_address);
  const std::string e = FamilyForAddress(rule.external_address);
  if (!r.empty()) return FamiliesAgree(r, i) && FamiliesAgree(r, e) ? r : "";
  return !i.empty() && i == e ? i : "";
}

base::Status Builder::RenderOneToOneNAT(std::string& out) const {
  return EachEntry(*this, [&](const Entry& e, auto comment) -> base::Status {
    if (e.wan.empty()) return {};
    // Both lines share this tail and differ only in the incoming interface. Internal clients that
    // use the external address are thus sent to the same host as clients from the WAN.
    const std::string tail = " " + e.family + " daddr " + e.external + " counter dnat " + e.family +
                             " to " + e.internal + " comment ";
    auto plain = comment("one-to-one-nat ");
    if (!plain) return std::unexpected(plain.error());
    AppendRule(out, "iifname " + e.wan + tail + *plain);
    if (e.reflection.empty()) return {};
    auto reflected = comment("one-to-one-nat-reflection ");
    if (!reflected) return std::unexpected(reflected.error());
    AppendRule(out, "iifname " + e.reflection + tail + *reflected);
    return {};
  });
}

// Runs on packets whose destination is already rewritten, hence the internal address. `ct status
// dnat` keeps the accept from opening the host to connections that were addressed to it directly.
base::Status Builder::RenderOneToOneNATAllows(std::string& out) const {
  return EachEntry(*this, [&](const Entry& e, auto comment) -> base::Status {
    if (e.wan.empty()) return {};
    const std::string tail =
        " ct status dnat " + e.family + " daddr " + e.internal + " counter accept comment ";
    auto plain = comment("allow one-to-one-nat ");
    if (!plain) return std::unexpected(plain.error());
    AppendRule(out, "iifname " + e.wan + tail + *plain);
    if (e.reflection.empty()) return {};
    auto reflected = comment("allow one-to-one-nat-reflection ");
    if (!reflected) return std::unexpected(reflected.error());
    AppendRule(out, "iifname " + e.reflection + tail + *reflected);
    return {};
  });
}

base::Status Builder::RenderOneToOneNATReflectionSNAT(std::string& out) const {
  return EachEntry(*this, [&](const Entry& e, auto comment) -> base::Status {
    if (e.reflection.empty()) return {};
    auto quoted = comment("one-to-one-nat-reflection-snat ");
    if (!quoted) return std::unexpected(quoted.error());
    AppendRule(out, "iifname " + e.reflection + " oifname " + e.reflection + " ct status dnat " +
                        e.family + " daddr " + e.internal + " counter masquerade comment " +
                        *quoted);
    return {};
  });
}

// Connections the host opens itself leave with its external address. A fixed `snat` is used
// because masquerade would take an address of the outgoing interface, which need not be the one
// bound to this host.
base::Status Builder::RenderOneToOneNATOutbound(std::string& out) const {
  return EachEntry(*this, [&](const Entry& e, auto comment) -> base::Status {
    if (e.wan.empty()) return {};
    auto quoted = comment("one-to-one-nat-snat ");
    if (!quoted) return std::unexpected(quoted.error());
    AppendRule(out, e.family + " saddr " + e.internal + " oifname " + e.wan + " counter snat " +
                        e.family + " to " + e.external + " comment " + *quoted);
    return {};
  });
}

}  // namespace corvane::nft::detail
