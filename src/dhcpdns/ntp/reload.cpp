// chronyd's reload in place: a change of only its sources or its access rules goes to the
// running chronyd through its Unix socket (`chronyc add`, `delete`, `allow`, `deny`), so
// that the other sources keep their samples.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "dhcpdns/ntp/manager.h"

namespace corvane::ntp {
namespace {

using Lines = std::set<std::string, std::less<>>;

// A chrony file's directives, trimmed, in three parts: the sources (server, pool and peer
// lines), the subnets of its allow lines, and the rest in file order.
struct Directives {
  Lines sources;
  Lines allowed;
  std::vector<std::string> rest;
  bool plain_allow = false;  // an allow line without a subnet, or with more than one
};

Directives Parse(std::string_view text) {
  Directives out;
  for (std::string_view raw : base::Split(text, '\n')) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const std::vector<std::string_view> fields = base::Fields(line);
    if (fields[0] == "server" || fields[0] == "pool" || fields[0] == "peer") {
      out.sources.emplace(line);
    } else if (fields[0] == "allow") {
      if (fields.size() != 2) out.plain_allow = true;
      out.allowed.emplace(fields.size() > 1 ? fields[1] : "");
    } else {
      out.rest.emplace_back(line);
    }
  }
  return out;
}

Lines Minus(const Lines& a, const Lines& b) {
  Lines out;
  std::ranges::set_difference(a, b, std::inserter(out, out.end()));
  return out;
}

// The name a source line gives its source: "server time.example.com iburst" -> its second
// word, as `chronyc -N sources` shows it.
std::string SourceName(std::string_view line) {
  const std::vector<std::string_view> fields = base::Fields(line);
  return fields.size() > 1 ? std::string(fields[1]) : std::string();
}

Lines Names(const Lines& sources) {
  Lines out;
  for (const std::string& line : sources) out.insert(SourceName(line));
  return out;
}

// Whether a subnet that comes or goes lies inside or around another rule: then `deny`
// would not undo an `allow` the way leaving the line out does.
bool Overlapping(const Lines& changed, const Lines& all) {
  for (const std::string& subnet : changed) {
    auto a = netaddr::ParsePrefix(subnet);
    if (!a) return true;
    for (const std::string& other : all) {
      if (other == subnet) continue;
      auto b = netaddr::ParsePrefix(other);
      if (!b || a->Overlaps(*b)) return true;
    }
  }
  return false;
}

// The third field of each line of `chronyc -c <-n|-N> sources -a`.
std::vector<std::string> ListedColumn(std::string_view listing) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(listing, '\n')) {
    const std::vector<std::string_view> fields = base::Split(line, ',');
    if (fields.size() > 2) out.emplace_back(fields[2]);
  }
  return out;
}

}  // namespace

std::string ReloadBlocker(std::string_view previous, std::string_view next) {
  const Directives before = Parse(previous);
  const Directives after = Parse(next);
  const auto [was, now] = std::ranges::mismatch(before.rest, after.rest);
  if (was != before.rest.end() || now != after.rest.end()) {
    const std::string& line = now != after.rest.end() ? *now : *was;
    return base::Sprintf("its reload does not take a change of %q", line.substr(0, line.find(' ')));
  }
  if (before.plain_allow || after.plain_allow) return "an allow line names no single subnet";
  Lines all = before.allowed;
  all.insert(after.allowed.begin(), after.allowed.end());
  if (Overlapping(Minus(before.allowed, after.allowed), all) ||
      Overlapping(Minus(after.allowed, before.allowed), all)) {
    return "its access rules overlap";
  }
  return {};
}

supervise::ReloadPlan Manager::PlanReload(std::string_view previous, std::string_view next) {
  if (std::string blocker = ReloadBlocker(previous, next); !blocker.empty()) {
    return supervise::ReloadPlan{.reason = std::move(blocker)};
  }
  const Directives before = Parse(previous);
  const Directives after = Parse(next);
  const Lines added = Minus(after.sources, before.sources);
  const Lines gone = Names(Minus(before.sources, after.sources));
  const Lines names = Names(after.sources);
  const Lines allowed = Minus(after.allowed, before.allowed);
  const Lines denied = Minus(before.allowed, after.allowed);
  auto chronyc = [this](const base::Context& ctx, std::string_view command) {
    std::vector<std::string> args = {"-h", control_socket_};
    for (std::string_view field : base::Fields(command)) args.emplace_back(field);
    return core_.Output(ctx, "chronyc", args);
  };
  return supervise::ReloadPlan{
      .reason = "only its sources or access rules changed",
      .tell = [=](const base::Context& ctx, int64_t) -> base::Status {
        // Asked first, so that a chronyd that does not answer fails the reload at once; a
        // source that goes is deleted by each address it has (a pool has several).
        auto addresses = chronyc(ctx, "-c -n sources -a");
        if (!addresses) return std::unexpected(addresses.error());
        if (!gone.empty()) {
          auto listed = chronyc(ctx, "-c -N sources -a");
          if (!listed) return std::unexpected(listed.error());
          const std::vector<std::string> ids = ListedColumn(*addresses);
          const std::vector<std::string> of = ListedColumn(*listed);
          for (size_t i = 0; i < ids.size() && i < of.size(); ++i) {
            if (!gone.contains(of[i])) continue;
            if (auto deleted = chronyc(ctx, "delete " + ids[i]); !deleted) {
              return std::unexpected(deleted.error());
            }
          }
        }
        std::vector<std::string> commands;
        for (const std::string& line : added) commands.push_back("add " + line);
        for (const std::string& subnet : allowed) commands.push_back("allow " + subnet);
        for (const std::string& subnet : denied) commands.push_back("deny " + subnet);
        for (const std::string& command : commands) {
          if (auto done = chronyc(ctx, command); !done) return std::unexpected(done.error());
        }
        return {};
      },
      .prove = [=](const base::Context& ctx, int64_t) -> base::Status {
        auto listed = chronyc(ctx, "-c -N sources -a");
        if (!listed) return std::unexpected(listed.error());
        const std::vector<std::string> of = ListedColumn(*listed);
        const Lines held(of.begin(), of.end());
        for (const std::string& name : names) {
          if (!held.contains(name)) return std::unexpected(base::Errorf("no source %s", name));
        }
        for (const std::string& name : gone) {
          if (held.contains(name) && !names.contains(name)) {
            return std::unexpected(base::Errorf("source %s still there", name));
          }
        }
        for (const auto& [subnets, want] :
             {std::pair{&allowed, std::string_view("208 Access allowed")},
              std::pair{&denied, std::string_view("209 Access denied")}}) {
          for (const std::string& subnet : *subnets) {
            auto prefix = netaddr::ParsePrefix(subnet);
            auto checked = chronyc(ctx, "accheck " + prefix->Masked().Addr().String());
            if (!checked) return std::unexpected(checked.error());
            if (base::TrimSpace(*checked) != want) {
              return std::unexpected(base::Errorf("access of %s is not as its file says", subnet));
            }
          }
        }
        return {};
      }};
}

}  // namespace corvane::ntp
