// unbound's reload in place: which changes `unbound-control reload_keep_cache` takes, the
// telling and the proof through the control socket, the cache kept.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "dhcpdns/unbound/manager.h"

namespace corvane::unbound {
namespace {

// One clause of an unbound file: its header ("server:") and its option lines, trimmed,
// without blank lines and comments.
struct Clause {
  std::string_view name;
  std::vector<std::string_view> lines;
};

std::vector<Clause> Clauses(std::string_view text) {
  std::vector<Clause> clauses;
  for (std::string_view raw : base::Split(text, '\n')) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const bool header = raw.front() != ' ' && raw.front() != '\t' && line.ends_with(':');
    if (header || clauses.empty()) {
      clauses.push_back(Clause{.name = header ? line : std::string_view(), .lines = {}});
      if (header) continue;
    }
    clauses.back().lines.push_back(line);
  }
  return clauses;
}

// The option line of the server that the reload takes, as its control socket shows it
// (get_option knows no dns64-prefix, so a new prefix restarts unbound).
bool ReloadableOption(std::string_view line) { return line.starts_with("module-config:"); }

// The file without what the reload takes: each clause's header and lines but the forward
// zones and the reloadable server options, one string each.
std::vector<std::string> Fixed(std::string_view text) {
  std::vector<std::string> out;
  for (const Clause& clause : Clauses(text)) {
    if (clause.name == "forward-zone:") continue;
    out.emplace_back(clause.name);
    for (std::string_view line : clause.lines) {
      if (clause.name != "server:" || !ReloadableOption(line)) out.emplace_back(line);
    }
  }
  return out;
}

// The value of the first option `key` of `clause_name`, unquoted; nothing without one.
std::optional<std::string> Option(std::string_view text, std::string_view clause_name,
                                  std::string_view key) {
  for (const Clause& clause : Clauses(text)) {
    if (clause.name != clause_name) continue;
    for (std::string_view line : clause.lines) {
      if (!line.starts_with(key)) continue;
      std::string_view value = base::TrimSpace(line.substr(key.size()));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// The addresses of the root forward zone, canonical and sorted: what list_forwards shows
// of "forward-addr: 192.0.2.1@853#name".
std::vector<std::string> RootForwards(std::string_view text) {
  std::vector<std::string> out;
  const std::vector<Clause> clauses = Clauses(text);
  for (const Clause& clause : clauses) {
    if (clause.name != "forward-zone:") continue;
    const bool root = std::ranges::any_of(clause.lines, [](std::string_view line) {
      return line == "name: \".\"" || line == "name: .";
    });
    if (!root) continue;
    for (std::string_view line : clause.lines) {
      if (!line.starts_with("forward-addr:")) continue;
      std::string_view value = base::TrimSpace(line.substr(13));
      value = value.substr(0, value.find_first_of("@#"));
      auto addr = netaddr::ParseAddr(value);
      out.push_back(addr ? addr->String() : std::string(value));
    }
  }
  std::ranges::sort(out);
  return out;
}

// The same from `unbound-control list_forwards`: ". IN forward 192.0.2.1 192.0.2.2".
std::vector<std::string> ListedRootForwards(std::string_view listing) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(listing, '\n')) {
    const std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 3 || fields[0] != "." || fields[2] != "forward") continue;
    for (size_t i = 3; i < fields.size(); ++i) {
      if (fields[i].starts_with('+')) continue;  // "+i" and the like
      auto addr = netaddr::ParseAddr(fields[i]);
      out.push_back(addr ? addr->String() : std::string(fields[i]));
    }
  }
  std::ranges::sort(out);
  return out;
}

// The root forward zone's addresses as written, when it is a plain one (its name and
// forward-addr lines alone) or there is none; nothing for any other forward zone.
std::optional<std::vector<std::string>> PlainRootForwards(std::string_view text) {
  std::vector<std::string> out;
  for (const Clause& clause : Clauses(text)) {
    if (clause.name != "forward-zone:") continue;
    for (std::string_view line : clause.lines) {
      if (line == "name: \".\"" || line == "name: .") continue;
      if (!line.starts_with("forward-addr:")) return std::nullopt;
      out.emplace_back(base::TrimSpace(line.substr(13)));
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> PlainForwardChange(std::string_view previous,
                                                           std::string_view next) {
  if (!ReloadBlocker(previous, next).empty() ||
      Option(previous, "server:", "module-config:") != Option(next, "server:", "module-config:")) {
    return std::nullopt;
  }
  auto before = PlainRootForwards(previous);
  auto after = PlainRootForwards(next);
  if (!before || !after) return std::nullopt;
  // Not `forward`, which drops every query the resolver is answering: forward_add replaces
  // the zone and lets those finish on the upstreams they went to.
  if (after->empty()) return std::vector<std::string>{"forward_remove", "."};
  after->insert(after->begin(), {"forward_add", "."});
  return after;
}

std::string ReloadBlocker(std::string_view previous, std::string_view next) {
  if (!Option(previous, "remote-control:", "control-interface:")) {
    return "the running unbound has no control socket";
  }
  const std::vector<std::string> before = Fixed(previous);
  const std::vector<std::string> after = Fixed(next);
  const auto [was, now] = std::ranges::mismatch(before, after);
  if (was == before.end() && now == after.end()) return {};
  const std::string& line = now != after.end() ? *now : *was;
  return base::Sprintf("its reload does not take a change of %q",
                       line.substr(0, line.find(':') + 1));
}

supervise::ReloadPlan Manager::PlanReload(int64_t pid, std::string_view previous,
                                          std::string_view next) {
  if (std::string blocker = ReloadBlocker(previous, next); !blocker.empty()) {
    return supervise::ReloadPlan{.reason = std::move(blocker)};
  }
  const std::string config = settings_.config_path;
  auto control = [this, config](const base::Context& ctx, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", config});
    return core_.Output(ctx, "unbound-control", args);
  };
  const std::vector<std::string> forwards = RootForwards(next);
  auto forwarding = [control, forwards](const base::Context& ctx) -> base::Status {
    auto listed = control(ctx, {"list_forwards"});
    if (!listed) return std::unexpected(listed.error());
    if (ListedRootForwards(*listed) != forwards) {
      return std::unexpected(base::Error("unbound does not forward to the new upstreams"));
    }
    return {};
  };
  // Plain upstreams are set on the running resolver: no reload, so that no query it is
  // answering meanwhile is dropped.
  if (auto plain = PlainForwardChange(previous, next)) {
    std::vector<std::string> args = std::move(*plain);
    return supervise::ReloadPlan{
        .reason = "only its plain upstreams changed",
        .tell = [control, args](const base::Context& ctx, int64_t) -> base::Status {
          auto told = control(ctx, args);
          if (!told) return std::unexpected(told.error());
          return {};
        },
        .prove = [forwarding](const base::Context& ctx, int64_t) { return forwarding(ctx); }};
  }
  // A reload reads the file the daemon was started on, again, as unbound's own user: it
  // must be this one, in a directory that user's group may search (the file is its group's).
  if (!core_.EnsureManaged(pid, settings_.pid_path, settings_.config_path)) {
    return supervise::ReloadPlan{.reason = "it runs on an earlier version's file"};
  }
  struct stat dir {};
  const std::optional<unsigned> group = supervise::ProcessGroup(pid);
  if (!core_.settings().config_group || group != core_.settings().config_group ||
      ::stat(core_.settings().run_dir.c_str(), &dir) != 0 || dir.st_gid != *group ||
      (dir.st_mode & 0010U) == 0) {
    return supervise::ReloadPlan{.reason = "unbound could not read its file again"};
  }
  const std::optional<std::string> modules = Option(next, "server:", "module-config:");
  return supervise::ReloadPlan{
      .reason = "only its forward zones or modules changed",
      .tell = [control](const base::Context& ctx, int64_t) -> base::Status {
        auto told = control(ctx, {"reload_keep_cache"});
        if (!told) return std::unexpected(told.error());
        return {};
      },
      .prove = [control, forwarding, modules](const base::Context& ctx,
                                              int64_t running) -> base::Status {
        auto status = control(ctx, {"status"});
        if (!status) return std::unexpected(status.error());
        if (status->find(base::Sprintf("(pid %d) is running", running)) == std::string::npos) {
          return std::unexpected(base::Error("unbound does not answer as running"));
        }
        if (auto forwarded = forwarding(ctx); !forwarded) return forwarded;
        // The modules it runs, set up anew by the reload: "modules: 3 [ validator iterator ]".
        if (modules && status->find("[ " + *modules + " ]") == std::string::npos) {
          return std::unexpected(base::Error("unbound does not run the new modules"));
        }
        return {};
      }};
}

}  // namespace corvane::unbound
