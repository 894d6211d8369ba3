#include "vpn/wireguard/detail/routes.h"

#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "vpn/wireguard/file_change.h"

namespace corvane::wireguard::detail {
namespace {

// What `ip` says of a route that is gone already.
constexpr std::string_view kNoRoute = "No such process";
// What nft says of a table that is gone already.
constexpr std::string_view kNoNftTable = "No such file or directory";
// What ip says of a routing table that holds nothing yet.
constexpr std::string_view kNoTable = "FIB table does not exist";
// wg-quick's first table for a default route, and how far it looks for a free one.
constexpr int64_t kFirstTable = 51820;
constexpr int64_t kTablesTried = 1024;
// A bound on the rules of one kind deleted one by one, as wg-quick loops until none is left.
constexpr int kMaxRules = 64;

bool IsIPv6(std::string_view prefix) { return prefix.find(':') != std::string_view::npos; }
std::string Family(std::string_view prefix) { return IsIPv6(prefix) ? "-6" : "-4"; }
bool IsDefault(std::string_view prefix) { return PrefixLength(prefix) == 0; }
std::string Decimal(int64_t n) { return base::Sprintf("%d", n); }

// The addresses (without their lengths) of `ip -o addr show` lines, as wg-quick's
// ".*inet6? ([0-9a-f:.]+)/[0-9]+.*" picks them.
std::vector<std::string> Addresses(std::string_view listing) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(listing, '\n')) {
    const std::vector<std::string_view> fields = base::Fields(line);
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] != "inet" && fields[i] != "inet6") continue;
      const std::string_view prefix = fields[i + 1];
      if (PrefixLength(prefix) >= 0) out.emplace_back(prefix.substr(0, prefix.find('/')));
    }
  }
  return out;
}

}  // namespace

base::Status Routes::Move(const base::Context& ctx, const std::vector<std::string>& before,
                          const std::vector<std::string>& after) const {
  if (table_ == "off") return {};
  const RouteChanges changes = ChangedRoutes(before, after);
  // Removed first: a prefix that a removed one covered gets its own route again.
  for (const std::string& prefix : changes.removed) {
    if (auto removed = Remove(ctx, prefix); !removed) return removed;
  }
  for (const std::string& prefix : changes.added) {
    if (auto added = Add(ctx, prefix); !added) return added;
  }
  return {};
}

base::Status Routes::Remove(const base::Context& ctx, const std::string& prefix) const {
  // wg-quick's routes are the kernel's "boot" ones; only those are taken away.
  if (NumberedTable()) {
    auto removed =
        Ip(ctx,
           {Family(prefix), "route", "del", prefix, "dev", name_, "table", table_, "proto", "boot"},
           kNoRoute);
    if (!removed) return std::unexpected(removed.error());
    return {};
  }
  if (IsDefault(prefix)) return RemoveDefault(ctx, prefix);
  auto covered = CoveredByAddress(ctx, prefix);
  if (!covered) return std::unexpected(covered.error());
  if (*covered) return {};
  auto removed =
      Ip(ctx, {Family(prefix), "route", "del", prefix, "dev", name_, "proto", "boot"}, kNoRoute);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

base::Status Routes::Add(const base::Context& ctx, const std::string& prefix) const {
  const bool numbered = NumberedTable();
  if (!numbered && IsDefault(prefix)) return AddDefault(ctx, prefix);
  if (!numbered) {
    // wg-quick skips a prefix that a route of the interface covers when it is brought up;
    // then only its addresses' routes are there (longer prefixes come first and cover none).
    auto covered = CoveredByAddress(ctx, prefix);
    if (!covered) return std::unexpected(covered.error());
    if (*covered) return {};
  }
  // The same route through the interface may be there already; one of the prefix through
  // another device makes the add fail, as it makes wg-quick up fail.
  std::vector<std::string> shown = {Family(prefix), "route", "show"};
  std::vector<std::string> add = {Family(prefix), "route", "add", prefix, "dev", name_};
  if (numbered) {
    shown.insert(shown.end(), {"table", table_});
    add.insert(add.end(), {"table", table_});
  }
  shown.insert(shown.end(), {"dev", name_, "exact", prefix});
  auto there = Ip(ctx, shown, kNoTable);
  if (!there) return std::unexpected(there.error());
  if (!base::TrimSpace(*there).empty()) return {};
  if (auto added = Ip(ctx, add); !added) return std::unexpected(added.error());
  return {};
}

std::expected<bool, base::Error> Routes::CoveredByAddress(const base::Context& ctx,
                                                          const std::string& prefix) const {
  auto shown =
      Ip(ctx, {Family(prefix), "route", "show", "dev", name_, "match", prefix, "proto", "kernel"});
  if (!shown) return std::unexpected(shown.error());
  return !base::TrimSpace(*shown).empty();
}

std::expected<int64_t, base::Error> Routes::Fwmark(const base::Context& ctx) const {
  auto shown = host_->Output(ctx, "wg", {"show", name_, "fwmark"});
  if (!shown) return std::unexpected(shown.error());
  std::string_view mark = base::TrimSpace(*shown);
  if (mark.empty() || mark == "off") return 0;
  int64_t value = 0;
  const bool hex = mark.starts_with("0x");
  for (char c : hex ? mark.substr(2) : mark) {
    const int digit = hex ? base::HexValue(c) : (base::IsAsciiDigit(c) ? c - '0' : -1);
    if (digit < 0 || value > (int64_t{1} << 32)) {
      return std::unexpected(base::Errorf("unexpected fwmark %q of %s", mark, name_));
    }
    value = value * (hex ? 16 : 10) + digit;
  }
  return value;
}

std::expected<int64_t, base::Error> Routes::ChooseFwmark(const base::Context& ctx) const {
  // A table that was never made is free: `ip` fails to list it, and wg-quick takes that
  // as no route.
  auto holds_routes = [&](const char* family, int64_t table) {
    auto shown = Ip(ctx, {family, "route", "show", "table", Decimal(table)});
    return shown && !base::TrimSpace(*shown).empty();
  };
  for (int64_t table = kFirstTable; table < kFirstTable + kTablesTried; ++table) {
    if (holds_routes("-4", table) || holds_routes("-6", table)) continue;
    if (auto set = host_->Output(ctx, "wg", {"set", name_, "fwmark", Decimal(table)}); !set) {
      return std::unexpected(set.error());
    }
    return table;
  }
  return std::unexpected(base::Errorf("no free routing table for the default route of %s", name_));
}

base::Status Routes::AddDefault(const base::Context& ctx, const std::string& prefix) const {
  auto table = Fwmark(ctx);
  if (!table) return std::unexpected(table.error());
  if (*table == 0) table = ChooseFwmark(ctx);
  if (!table) return std::unexpected(table.error());
  const std::string family = Family(prefix);
  const std::string number = Decimal(*table);
  const std::vector<std::vector<std::string>> commands = {
      {family, "route", "add", prefix, "dev", name_, "table", number},
      {family, "rule", "add", "not", "fwmark", number, "table", number},
      {family, "rule", "add", "table", "main", "suppress_prefixlength", "0"}};
  for (const std::vector<std::string>& args : commands) {
    if (auto ran = Ip(ctx, args); !ran) return std::unexpected(ran.error());
  }
  if (!IsIPv6(prefix)) {
    if (auto set = host_->Output(ctx, "sysctl", {"-q", "net.ipv4.conf.all.src_valid_mark=1"});
        !set) {
      return std::unexpected(set.error());
    }
  }
  return AddDefaultFirewall(ctx, IsIPv6(prefix), *table);
}

base::Status Routes::AddDefaultFirewall(const base::Context& ctx, bool ipv6, int64_t table) const {
  const std::string pf = ipv6 ? "ip6" : "ip";
  const std::string nftable = pf + " wg-quick-" + name_;
  auto listing = Ip(ctx, {"-o", ipv6 ? "-6" : "-4", "addr", "show", "dev", name_});
  if (!listing) return std::unexpected(listing.error());
  std::string script = "add table " + nftable + "\n";
  script += "add chain " + nftable + " preraw { type filter hook prerouting priority -300; }\n";
  script += "add chain " + nftable + " premangle { type filter hook prerouting priority -150; }\n";
  script +=
      "add chain " + nftable + " postmangle { type filter hook postrouting priority -150; }\n";
  for (const std::string& address : Addresses(*listing)) {
    script += "add rule " + nftable + " preraw iifname != \"" + name_ + "\" " + pf + " daddr " +
              address + " fib saddr type != local drop\n";
  }
  script += "add rule " + nftable + " postmangle meta l4proto udp mark " + Decimal(table) +
            " ct mark set mark \n";
  script += "add rule " + nftable + " premangle meta l4proto udp meta mark set ct mark \n";
  auto loaded = host_->Run(ctx, {.name = "nft", .args = {"-f", "/dev/stdin"}, .input = script});
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

base::Status Routes::RemoveDefault(const base::Context& ctx, const std::string& prefix) const {
  auto table = Fwmark(ctx);
  if (!table) return std::unexpected(table.error());
  // Without a fwmark no default route of wg-quick's was there.
  if (*table == 0) return {};
  const std::string family = Family(prefix);
  const std::string number = Decimal(*table);
  const std::pair<std::string, std::vector<std::string>> rules[] = {
      {"lookup " + number, {family, "rule", "delete", "table", number}},
      {"from all lookup main suppress_prefixlength 0",
       {family, "rule", "delete", "table", "main", "suppress_prefixlength", "0"}}};
  for (const auto& [shown_as, deletion] : rules) {
    for (int i = 0; i < kMaxRules; ++i) {
      auto listed = Ip(ctx, {family, "rule", "show"});
      if (!listed) return std::unexpected(listed.error());
      if (listed->find(shown_as) == std::string::npos) break;
      if (auto deleted = Ip(ctx, deletion); !deleted) return std::unexpected(deleted.error());
    }
  }
  if (auto removed =
          Ip(ctx, {family, "route", "del", prefix, "dev", name_, "table", number}, kNoRoute);
      !removed) {
    return std::unexpected(removed.error());
  }
  const std::string pf = IsIPv6(prefix) ? "ip6" : "ip";
  auto deleted =
      host_->Run(ctx, {.name = "nft", .args = {"delete", "table", pf, "wg-quick-" + name_}});
  if (!deleted && deleted.error().Text().find(kNoNftTable) == std::string::npos) {
    return std::unexpected(deleted.error());
  }
  return {};
}

std::expected<std::string, base::Error> Routes::Ip(const base::Context& ctx,
                                                   std::vector<std::string> args,
                                                   std::string_view tolerated) const {
  auto out = host_->Output(ctx, "ip", args);
  if (!out && !tolerated.empty() && out.error().Text().find(tolerated) != std::string::npos) {
    return std::string();
  }
  return out;
}

}  // namespace corvane::wireguard::detail
