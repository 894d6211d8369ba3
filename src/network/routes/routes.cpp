/*
 * Reads the host's IPv4 routes and policy rules and returns them as sorted lists. Both readers
 * first ask the ip tool for JSON; if the run or its parsing fails, routes come from the file at
 * proc_route_path and rules from the tool's plain text. The parsers take text only and touch
 * nothing on the host, so they work without a running system. Table names, destinations and
 * selectors pass through shared normalisers, which give a rule the same spelling in JSON and in
 * plain text. One malformed row fails its whole listing, so a partial list is not returned.
 */
#include "network/routes/routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <bit>
#include <charconv>

#include "base/format.h"
#include "base/json/value.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "host/executil/process_runner.h"

namespace corvane::routes {
namespace {

using json::Value;
using Kind = json::Value::Kind;
// A line of exactly 65536 bytes still passes; a longer one fails the whole text instead of being
// cut.
constexpr size_t kMaxLine = 65536;

using base::Fail;

// Null counts as success and leaves `out` as it was, so the caller's initial value stands for both
// an absent and a null member. Any other type than a string is refused.
bool ReadText(const Value& v, std::string& out) {
  if (v.kind() == Kind::kNull) return true;
  if (v.kind() != Kind::kString) return false;
  out = std::string(v.GetString());
  return true;
}

// Follows ReadText in letting null keep the caller's initial value. An unsigned number above
// INT64_MAX is refused, because the cast would turn it into a negative one.
bool ReadInt(const Value& v, int64_t& out) {
  switch (v.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kInt64:
      out = v.GetInt64();
      return true;
    case Kind::kUint64:
      if (v.GetUint64() > static_cast<uint64_t>(INT64_MAX)) return false;
      out = static_cast<int64_t>(v.GetUint64());
      return true;
    default:
      return false;
  }
}

// Drops the parse error, since RulePriority's caller reports a message of its own.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  auto n = base::ParseInt(text);
  if (!n) return std::nullopt;
  return *n;
}

// A raw "table" value: absent, null, another type or blank text give "main".
std::string NormalizeRawTable(const std::optional<Value>& v) {
  if (!v) return "main";
  if (v->kind() == Kind::kString) return NormalizeTableText(v->GetString());
  // Numbers go through the same text mapping as strings, so 254 and "254" both give "main", while
  // 100 gives "100".
  if (v->kind() == Kind::kInt64) return NormalizeTableText(std::to_string(v->GetInt64()));
  if (v->kind() == Kind::kUint64) return NormalizeTableText(std::to_string(v->GetUint64()));
  return "main";
}

// Blank output is an empty list, not an error. `row_fn` appends to the vector itself, so one JSON
// row may become several entries; of its result only success or error is used, which lets RouteRow
// return a Route and the rule parser a bare status. After a failure the rows gathered so far are
// dropped.
template <typename T, typename Fn>
std::expected<std::vector<T>, base::Error> ParseRows(std::string_view raw, std::string_view what,
                                                     Fn&& row_fn) {
  const std::string_view text = base::TrimSpace(raw);
  std::vector<T> out;
  if (text.empty()) return out;
  auto doc = json::Document::Parse(text);
  if (!doc) return std::unexpected(base::Wrap(doc.error(), base::Sprintf("decode %s", what)));
  const Value root = doc->Root();
  if (root.kind() != Kind::kArray) return Fail(base::Sprintf("decode %s: not a list", what));
  std::optional<base::Error> failure;
  root.ForEachElement([&](size_t, const Value& row) {
    if (row.kind() != Kind::kObject) {
      failure = base::Error(base::Sprintf("decode %s: row is not an object", what));
      return false;
    }
    auto ok = row_fn(row, out);
    if (!ok) failure = ok.error();
    // False asks the walk to stop, so that the first bad row is the one reported.
    return ok.has_value();
  });
  if (failure) return std::unexpected(*failure);
  return out;
}

// The results go into `out`: one route for a plain row, or one for each next hop of a multipath
// row. The returned base route only signals success to ParseRows.
std::expected<Route, base::Error> RouteRow(const Value& row, std::vector<Route>& out) {
  std::string dst, gateway, dev, scope, prefsrc, protocol;
  int64_t metric = 0;
  // Kept as a raw value because the table may be a name or a number; NormalizeRawTable settles it
  // after the walk.
  std::optional<Value> table;
  std::vector<Route> hops;
  bool ok = true;
  bool has_hops = false;
  // Unknown keys are passed over, as `ok` stays true for them. Known keys assign `ok` afresh, so a
  // failure lasts only because returning it ends the walk; a new key must keep to that.
  row.ForEachMember([&](std::string_view key, const Value& v) {
    if (key == "dst") ok = ReadText(v, dst);
    else if (key == "gateway") ok = ReadText(v, gateway);
    else if (key == "dev") ok = ReadText(v, dev);
    else if (key == "scope") ok = ReadText(v, scope);
    else if (key == "prefsrc") ok = ReadText(v, prefsrc);
    else if (key == "protocol") ok = ReadText(v, protocol);
    else if (key == "metric") ok = ReadInt(v, metric);
    else if (key == "table") table = v;
    else if (key == "nexthops") {
      // Should the key occur twice, the later list replaces the earlier one instead of adding to
      // it.
      hops.clear();
      // An empty list or null counts as no next hops, so the row still yields its base route
      // instead of disappearing.
      has_hops = v.kind() == Kind::kArray && v.Size() > 0;
      if (v.kind() != Kind::kArray && v.kind() != Kind::kNull) ok = false;
      v.ForEachElement([&](size_t, const Value& hop) {
        Route r;
        // Inside the hops `ok` is combined with its old value, so a later good member cannot hide
        // an earlier bad one.
        ok = ok && hop.kind() == Kind::kObject;
        hop.ForEachMember([&](std::string_view k, const Value& hv) {
          if (k == "gateway") ok = ok && ReadText(hv, r.gateway);
          else if (k == "dev") ok = ok && ReadText(hv, r.interface);
          else if (k == "weight") ok = ok && ReadInt(hv, r.weight);
          return ok;
        });
        hops.push_back(std::move(r));
        return ok;
      });
    }
    return ok;
  });
  if (!ok) return Fail("decode ip routes: unexpected value");
  auto destination = NormalizeRouteDestination(dst);
  if (!destination) return Fail(base::Sprintf("invalid route destination %q", dst));
  Route base_route{.destination = *destination,
                   .gateway = base::Trimmed(gateway),
                   .interface = base::Trimmed(dev),
                   .metric = metric,
                   .scope = base::Trimmed(scope),
                   .source = base::Trimmed(prefsrc),
                   .table = NormalizeRawTable(table),
                   .protocol = base::Trimmed(protocol)};
  if (!has_hops) {
    out.push_back(base_route);
    return base_route;
  }
  for (const Route& hop : hops) {
    Route r = base_route;
    r.gateway = base::Trimmed(hop.gateway);
    r.interface = base::Trimmed(hop.interface);
    r.weight = hop.weight;
    out.push_back(std::move(r));
  }
  return base_route;
}

// Absent, null and blank priorities give 0, and both 100 and "100" give 100. An empty result means
// a value that cannot be a priority, such as a boolean or a number above INT64_MAX, and makes the
// caller fail.
std::optional<int64_t> RulePriority(const std::optional<Value>& v) {
  if (!v || v->kind() == Kind::kNull) return 0;
  if (v->kind() == Kind::kInt64) return v->GetInt64();
  if (v->kind() == Kind::kUint64 && v->GetUint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->GetUint64());
  }
  if (v->kind() == Kind::kString) {
    const std::string_view text = base::TrimSpace(v->GetString());
    if (text.empty()) return 0;
    return ParseDecimal(text);
  }
  return std::nullopt;
}

// Priority is compared as a number and comes first. Rules of equal priority are ordered by table,
// source, destination and action, not by their place in the listing; those equal in all five keep
// the order in which they were read.
void SortRules(std::vector<Rule>& rules) {
  std::ranges::stable_sort(rules, [](const Rule& a, const Rule& b) {
    return std::tie(a.priority, a.table, a.source, a.destination, a.action) <
           std::tie(b.priority, b.table, b.source, b.destination, b.action);
  });
}

// Lines of a text, each at most kMaxLine bytes.
template <typename Fn>
base::Status ForEachLine(std::string_view text, Fn&& fn) {
  int64_t number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Without a further line break the rest is the last line and the loop ends. A final line break
    // adds no empty line: "a\n" calls `fn` once.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > kMaxLine) return Fail(base::Sprintf("line exceeds %d bytes", kMaxLine));
    if (auto ok = fn(++number, line); !ok) return ok;
  }
  return {};
}

// Turns a hexadecimal field of the kernel's route table into dotted form, lowest byte first:
// "0100A8C0" has the low byte C0, then A8, 00 and 01, which gives 192.168.0.1.
std::expected<std::string, base::Error> Hex32Addr(std::string_view hex) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  // The number must use up the whole field, so trailing characters fail, as do values that need
  // more than 32 bits.
  if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) {
    return Fail(base::Sprintf("invalid hexadecimal address %q", hex));
  }
  // The kernel writes the address in host (little-endian) order.
  return base::Sprintf("%d.%d.%d.%d", value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff,
                       value >> 24);
}

int MaskLength(std::string_view dotted) {
  auto addr = netaddr::ParseAddr(dotted);
  if (!addr) return 0;
  const auto b = addr->As4();
  const uint32_t mask = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return std::countl_one(mask);
}

// Output that reaches this bound fails the run: a cut listing would read as a shorter one
// (and a cut line as a rule of its own).
constexpr size_t kOutputBound = 16 << 20;

// Runs ip once with a limit of five seconds. A set `command` takes the place of the process
// runner, and the output bound is then not applied here.
std::expected<std::string, base::Error> RunIP(const CommandFunc& command,
                                              executil::ProcessRunner& runner,
                                              const base::Context& ctx,
                                              const std::vector<std::string>& args) {
  const base::Context bounded = ctx.WithTimeout(std::chrono::seconds(5));
  std::expected<std::string, base::Error> out;
  if (command) {
    out = command(bounded, "ip", args);
  } else {
    auto run = runner.Execute(bounded, {.name = "ip",
                                        .args = args,
                                        .output_limit = kOutputBound,
                                        .fail_at_output_limit = true,
                                        .split_error_output = true});
    if (run.cause && base::Is(*run.cause, executil::kOutputLimitReached)) {
      // The arguments are joined so that the error names the exact call, as in "ip -j -4 rule
      // show: output reached its 16777216-byte bound".
      std::string line = "ip";
      for (const std::string& arg : args) line.append(" ").append(arg);
      out = std::unexpected(base::Errorf("%s: output reached its %d-byte bound, not read: %w", line,
                                         kOutputBound, *run.cause));
    } else if (run.cause) {
      out = std::unexpected(*run.cause);
    } else {
      out = std::move(run.output.output);
    }
  }
  // The branches above store their result instead of returning it, so each of them reaches this
  // cancel and the timeout does not outlive the run.
  bounded.Cancel();
  return out;
}

// Reads until end of file without asking for the size first, since files under /proc commonly
// report a size of 0. Errors carry only the system's description in lower case, such as "no such
// file or directory"; the caller adds the path.
std::expected<std::string, base::Error> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::AsciiLower(strerrordesc_np(errno)));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; any other error discards what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may itself change errno.
      const int err = errno;
      ::close(fd);
      return Fail(base::AsciiLower(strerrordesc_np(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// Gives a built-in table the same name whether it came as a number or a word; blank text counts as
// "main". Other tables keep their trimmed text, so "100" stays "100".
std::string NormalizeTableText(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "254") return "main";
  if (text == "253") return "default";
  if (text == "255") return "local";
  return std::string(text);
}

std::optional<std::string> NormalizeRouteDestination(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "default") return "0.0.0.0/0";
  if (auto prefix = netaddr::ParsePrefix(text)) return prefix->Masked().String();
  if (auto addr = netaddr::ParseAddr(text)) {
    // A zone belongs to an address and not to a prefix, so it is removed before the full-length
    // prefix is built.
    const netaddr::Addr plain = addr->WithZone("");
    return netaddr::PrefixFrom(plain, plain.BitLen()).String();
  }
  return std::nullopt;
}

std::string NormalizeRuleSelector(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "all" || text == "any" || text == "default" || text == "0.0.0.0/0") {
    return "all";
  }
  if (auto prefix = netaddr::ParsePrefix(text)) return prefix->Masked().String();
  if (auto addr = netaddr::ParseAddr(text)) {
    const netaddr::Addr plain = addr->WithZone("");
    return netaddr::PrefixFrom(plain, plain.BitLen()).String();
  }
  return std::string(text);
}

std::expected<std::vector<Route>, base::Error> ParseIPJSONRoutes(std::string_view text) {
  auto routes = ParseRows<Route>(text, "ip routes", [](const Value& row, std::vector<Route>& out) {
    return RouteRow(row, out);
  });
  if (!routes) return routes;
  std::ranges::stable_sort(*routes, [](const Route& a, const Route& b) {
    return std::tie(a.table, a.destination, a.interface, a.gateway, a.metric) <
           std::tie(b.table, b.destination, b.interface, b.gateway, b.metric);
  });
  return routes;
}

std::expected<std::vector<Route>, base::Error> ParseProcNetRoute(std::string_view text) {
  std::vector<Route> out;
  auto ok = ForEachLine(text, [&out](int64_t number, std::string_view raw) -> base::Status {
    // The first line holds the column titles, which would fail as hexadecimal addresses.
    if (number == 1) return {};
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) return {};
    const auto cols = base::Fields(line);
    // Column 7 is the last one read, so eight columns are the least that can be indexed.
    if (cols.size() < 8) return Fail(base::Sprintf("invalid route row %q", line));
    auto dst = Hex32Addr(cols[1]);
    if (!dst) return std::unexpected(base::Errorf("parse route destination: %w", dst.error()));
    auto gateway = Hex32Addr(cols[2]);
    if (!gateway) return std::unexpected(base::Errorf("parse route gateway: %w", gateway.error()));
    auto mask = Hex32Addr(cols[7]);
    if (!mask) return std::unexpected(base::Errorf("parse route mask: %w", mask.error()));
    auto metric = base::ParseInt(cols[6]);
    if (!metric) return std::unexpected(base::Errorf("parse route metric: %w", metric.error()));
    // An all-zero gateway means a directly connected network and becomes empty text, as for a JSON
    // row without a gateway. Table, scope, source and protocol are not filled in from this file.
    out.push_back(Route{.destination = *dst + "/" + std::to_string(MaskLength(*mask)),
                        .gateway = *gateway == "0.0.0.0" ? "" : *gateway,
                        .interface = std::string(cols[0]),
                        .metric = *metric});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  std::ranges::stable_sort(out, [](const Route& a, const Route& b) {
    return std::tie(a.destination, a.interface) < std::tie(b.destination, b.interface);
  });
  return out;
}

std::expected<std::vector<Rule>, base::Error> ParseIPJSONRules(std::string_view text) {
  auto rules = ParseRows<Rule>(text, "ip rules", [](const Value& row, std::vector<Rule>& out)
                                                      -> base::Status {
    std::optional<Value> priority, table;
    std::string src, dst, action, iif, oif, fwmark;
    // Minus one marks an absent length, because 0 is a valid one.
    int64_t srclen = -1;
    int64_t dstlen = -1;
    bool ok = true;
    row.ForEachMember([&](std::string_view key, const Value& v) {
      if (key == "priority") priority = v;
      else if (key == "srclen") ok = ReadInt(v, srclen);
      else if (key == "dstlen") ok = ReadInt(v, dstlen);
      else if (key == "table") table = v;
      else if (key == "src") ok = ReadText(v, src);
      else if (key == "dst") ok = ReadText(v, dst);
      else if (key == "action") ok = ReadText(v, action);
      else if (key == "iif") ok = ReadText(v, iif);
      else if (key == "oif") ok = ReadText(v, oif);
      else if (key == "fwmark") ok = ReadText(v, fwmark);
      return ok;
    });
    if (!ok) return Fail("decode ip rules: unexpected value");
    // `ip -j` writes a prefix selector as the address and its length apart.
    if (srclen >= 0 && src.find('/') == std::string::npos) src += "/" + std::to_string(srclen);
    if (dstlen >= 0 && dst.find('/') == std::string::npos) dst += "/" + std::to_string(dstlen);
    auto prio = RulePriority(priority);
    if (!prio) return Fail("invalid rule priority");
    // An absent source becomes "all". An absent or null table stays empty here, unlike for a
    // route, where it means "main": a rule that only prohibits need not name a table.
    Rule r{.priority = *prio,
           .source = NormalizeRuleSelector(src),
           .destination = NormalizeRuleSelector(dst),
           .table = (!table || table->kind() == Kind::kNull) ? "" : NormalizeRawTable(table),
           .action = base::Trimmed(action),
           .input = base::Trimmed(iif),
           .output = base::Trimmed(oif),
           .firewall_mark = base::Trimmed(fwmark)};
    // An unrestricted destination is stored as empty text while an unrestricted source stays
    // "all"; ParseIPRuleText keeps to the same form.
    if (r.destination == "all") r.destination.clear();
    out.push_back(std::move(r));
    return {};
  });
  if (!rules) return rules;
  SortRules(*rules);
  return rules;
}

std::expected<std::vector<Rule>, base::Error> ParseIPRuleText(std::string_view text) {
  std::vector<Rule> out;
  auto ok = ForEachLine(text, [&out](int64_t number, std::string_view raw) -> base::Status {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) return {};
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Fail(base::Sprintf("invalid rule row %d %q", number, line));
    }
    auto prio = base::ParseInt(base::TrimSpace(line.substr(0, colon)));
    if (!prio) {
      return std::unexpected(base::Errorf("parse rule row %d priority: %w", number, prio.error()));
    }
    // The source starts as "all", so a line without "from" ends up like a JSON row without "src".
    Rule r{.priority = *prio, .source = "all"};
    const auto words = base::Fields(line.substr(colon + 1));
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string_view w = words[i];
      const bool has_next = i + 1 < words.size();
      // These actions take no value and may be the last word, so they are handled before the check
      // for a following word.
      if (w == "prohibit" || w == "blackhole" || w == "unreachable") {
        r.action = std::string(w);
        continue;
      }
      if (!has_next) continue;
      const std::string_view next = words[i + 1];
      if (w == "from") {
        r.source = NormalizeRuleSelector(next);
      } else if (w == "to") {
        r.destination = NormalizeRuleSelector(next);
        if (r.destination == "all") r.destination.clear();
      } else if (w == "iif") {
        r.input = std::string(next);
      } else if (w == "oif") {
        r.output = std::string(next);
      } else if (w == "fwmark") {
        r.firewall_mark = std::string(next);
      } else if (w == "table" || w == "lookup") {
        r.table = NormalizeTableText(next);
      } else {
        // An unknown word is passed over alone, so the word after it is still examined as a
        // possible keyword.
        continue;
      }
      // Steps over the value just used; otherwise an interface named "to" would be read as the
      // next keyword.
      ++i;
    }
    out.push_back(std::move(r));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  SortRules(out);
  return out;
}

// The file is read when the ip run fails as well as when its output cannot be parsed; the first
// error is then dropped and only a failure of the file reaches the caller. Empty output is a valid
// empty list and does not lead to the file.
std::expected<std::vector<Route>, base::Error> OSReader::List(const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (auto output = RunIP(command, runner_, ctx, {"-j", "-4", "route", "show", "table", "all"})) {
    if (auto routes = ParseIPJSONRoutes(*output)) return routes;
  }
  auto text = ReadWholeFile(proc_route_path);
  if (!text) return std::unexpected(base::Errorf("read %s: %w", proc_route_path, text.error()));
  return ParseProcNetRoute(*text);
}

// May run ip twice, each time with its own five seconds, so a call can take about ten if the
// caller's context allows it. The plain-text run helps where the JSON form fails, and its error is
// the one returned.
std::expected<std::vector<Rule>, base::Error> OSReader::ListRules(const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (auto output = RunIP(command, runner_, ctx, {"-j", "-4", "rule", "show"})) {
    if (auto rules = ParseIPJSONRules(*output)) return rules;
  }
  auto output = RunIP(command, runner_, ctx, {"-4", "rule", "show"});
  if (!output) return std::unexpected(output.error());
  return ParseIPRuleText(*output);
}

}  // namespace corvane::routes
