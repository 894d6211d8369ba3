/*
 * Lists the host's network neighbours, first by running `ip -j neigh show` and otherwise by
 * reading the kernel's ARP table. ListNeighbors picks the path, and one of two parsers turns the
 * text into Neighbor records, with device names cleaned by SanitizeNeighborField. A malformed row
 * makes a parser give up its whole input, so callers get no partial list. For the command's output
 * that leads on to the ARP table; for the ARP table it is the final error.
 */
#include "devices/neighbors/neighbors.h"

#include <fcntl.h>
#include <unistd.h>

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/json/value.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "host/executil/process_runner.h"

namespace corvane::neighbors {
namespace {

// Counts the bytes of a row without its newline, and applies to the header row too: 4096 pass,
// 4097 fail.
constexpr size_t kMaxARPLine = 4096;

// Lower case lets the text sit at the end of a longer message, such as "open /proc/net/arp: no
// such file or directory".
std::string ErrnoText(int err) { return base::AsciiLower(strerrordesc_np(err)); }

bool ValidLinkLayer(std::string_view text) { return netaddr::ParseMAC(text).has_value(); }

// A string member, or nothing for a member that is absent; false for another JSON type.
bool ReadText(const json::Value& v, std::string& out) {
  if (v.kind() == json::Value::Kind::kNull) return true;
  if (v.kind() != json::Value::Kind::kString) return false;
  out = std::string(v.GetString());
  return true;
}

// Takes one string, an array of strings or null. It appends, so the caller clears the list first,
// and on false some words may already have been added.
bool ReadState(const json::Value& v, std::vector<std::string>& out) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return true;
    case json::Value::Kind::kString:
      out.emplace_back(v.GetString());
      return true;
    case json::Value::Kind::kArray:
      return v.ForEachElement([&out](size_t, const json::Value& e) {
        if (e.kind() != json::Value::Kind::kString) return false;
        out.emplace_back(e.GetString());
        return true;
      });
    default:
      return false;
  }
}

std::expected<std::string, base::Error> RunDirect(executil::ProcessRunner& runner,
                                                  const base::Context& ctx,
                                                  const std::string& program,
                                                  const std::vector<std::string>& args) {
  // A hung `ip` must not hold a request forever when its caller set no bound.
  const base::Context bounded =
      ctx.Deadline() ? ctx.WithCancel() : ctx.WithTimeout(std::chrono::seconds(5));
  // The limit is one byte above what is accepted. Output that is too long can then arrive longer
  // than kMaxSourceBytes, which is how ListNeighbors tells it from output that just fits.
  auto run = runner.Execute(bounded, {.name = program,
                                      .args = args,
                                      .output_limit = kMaxSourceBytes + 1,
                                      .split_error_output = true});
  bounded.Cancel();
  // When the run reports a cause, any output collected so far is dropped.
  if (run.cause) return std::unexpected(*run.cause);
  return std::move(run.output.output);
}

// Reads until end of file because files under /proc report a size of 0 and cannot be sized in
// advance.
std::expected<std::string, base::Error> ReadARPFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(base::Errorf("open %s: %w", path, base::Error(ErrnoText(errno))));
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::Errorf("read %s: %w", path, base::Error(ErrnoText(err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so the text never grows past the limit by more than one 64 KiB
    // buffer.
    if (text.size() > kMaxSourceBytes) {
      ::close(fd);
      return std::unexpected(base::Errorf("%s exceeds %d bytes", path, kMaxSourceBytes));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

// Control characters are removed before runs of white space are joined, so a tab does not separate
// words: "a\tb" gives "ab", while "a  b" gives "a b".
std::string SanitizeNeighborField(std::string_view text, int limit) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string kept;
  kept.reserve(trimmed.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data());
  auto left = static_cast<utf8proc_ssize_t>(trimmed.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that is not valid UTF-8 is stepped over singly, which keeps the loop moving. The -1
    // fails the control range test below, so the byte is kept.
    if (n <= 0) {
      n = 1;
      cp = -1;
    }
    if (!(cp >= 0 && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)))) {
      kept.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  std::string joined;
  for (const std::string_view piece : base::Fields(kept)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  // Has to come before the cast, which would turn a negative limit into a huge one.
  if (limit <= 0) return "";
  return base::TruncateRunes(joined, static_cast<size_t>(limit));
}

// Cleans, lower-cases and removes repeats while keeping the first order: "REACHABLE", "reachable",
// "NOARP" gives "reachable,noarp". With no words left the result is "unknown".
std::string NormalizeIPNeighborState(const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  for (const std::string& word : words) {
    std::string clean = base::ToLower(SanitizeNeighborField(word, 64));
    if (clean.empty() || std::ranges::find(kept, clean) != kept.end()) continue;
    kept.push_back(std::move(clean));
  }
  if (kept.empty()) return "unknown";
  std::string out;
  for (const std::string& w : kept) {
    if (!out.empty()) out.push_back(',');
    out += w;
  }
  return out;
}

// One bad word outweighs the live ones, so "reachable,stale" is inactive. Words in neither group,
// such as "unknown", do not make a neighbour active.
bool ActiveIPNeighborState(std::string_view state) {
  const std::string lower = base::ToLower(state);
  std::string spaced = lower;
  std::ranges::replace(spaced, ',', ' ');
  bool live = false;
  for (const std::string_view word : base::Fields(spaced)) {
    if (word == "stale" || word == "failed" || word == "incomplete") return false;
    if (word == "noarp" || word == "permanent" || word == "reachable") live = true;
  }
  return live;
}

// Nothing is returned for unreadable input, while an empty array gives an empty list.
// ListNeighbors falls back only on the former.
std::optional<std::vector<Neighbor>> ParseIPNeighborJSON(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return std::nullopt;
  const json::Value root = doc->Root();
  if (root.kind() != json::Value::Kind::kArray) return std::nullopt;
  std::vector<Neighbor> out;
  const bool ok = root.ForEachElement([&out](size_t, const json::Value& row) {
    if (row.kind() != json::Value::Kind::kObject) return false;
    std::string dst, dev, lladdr;
    std::vector<std::string> state;
    const bool fields_ok = row.ForEachMember([&](std::string_view key, const json::Value& v) {
      if (key == "dst") return ReadText(v, dst);
      if (key == "dev") return ReadText(v, dev);
      if (key == "lladdr") return ReadText(v, lladdr);
      if (key == "state") {
        // ReadState appends, so without this a repeated state key would mix the words of both.
        state.clear();
        return ReadState(v, state);
      }
      return true;
    });
    if (!fields_ok) return false;
    // Comes after the type checks, so a wrong JSON type in a later row still fails the parse, but
    // the addresses of such rows are not examined.
    if (out.size() >= kMaxNeighbors) return true;  // decoded, not kept
    auto addr = netaddr::ParseAddr(base::TrimSpace(dst));
    if (!addr) return false;
    const std::string mac = base::AsciiLower(base::TrimSpace(lladdr));
    // A neighbour without a link-layer address is kept with an empty mac; a non-empty one has to
    // parse.
    if (!mac.empty() && !ValidLinkLayer(mac)) return false;
    Neighbor n{.ip = addr->String(),
               .mac = mac,
               .interface = SanitizeNeighborField(dev, 64),
               .state = NormalizeIPNeighborState(state),
               .source = "ip-neigh"};
    // Set after construction because it is judged from the normalized state.
    n.active = ActiveIPNeighborState(n.state);
    out.push_back(std::move(n));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Works by column position: 0 is the address, 2 the flags, 3 the MAC and 5 the device. The first
// line is skipped without a look at its content.
std::expected<std::vector<Neighbor>, base::Error> ParseProcNetARP(std::string_view text) {
  std::vector<Neighbor> out;
  bool header = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (raw.size() > kMaxARPLine) {
      return std::unexpected(base::Errorf("ARP line exceeds %d bytes", kMaxARPLine));
    }
    if (header) {
      header = false;
      continue;
    }
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    const std::vector<std::string_view> cols = base::Fields(line);
    if (cols.size() < 6) return std::unexpected(base::Errorf("invalid ARP row %q", line));
    auto addr = netaddr::ParseAddr(cols[0]);
    if (!addr) return std::unexpected(base::Errorf("parse ARP IP address: %w", addr.error()));
    const std::string mac = base::AsciiLower(cols[3]);
    if (auto parsed = netaddr::ParseMAC(mac); !parsed) {
      return std::unexpected(base::Errorf("parse ARP MAC address: %w", parsed.error()));
    }
    std::string_view hex = cols[2];
    if (hex.starts_with("0x")) hex.remove_prefix(2);
    int64_t flags = 0;
    bool flags_ok = !hex.empty() && hex.size() <= 8;
    for (const char c : hex) {
      const int d = base::HexValue(c);
      if (d < 0) flags_ok = false;
      flags = flags * 16 + std::max(d, 0);
    }
    if (!flags_ok || flags > INT32_MAX) {
      return std::unexpected(base::Errorf("parse ARP flags: %w",
                                          base::Errorf("invalid hexadecimal number %q", cols[2])));
    }
    // The current row has already been checked, but later ones are not read at all, unlike in the
    // JSON parser.
    if (out.size() >= kMaxNeighbors) break;
    Neighbor n{.ip = addr->String(),
               .mac = mac,
               .interface = SanitizeNeighborField(cols[5], 64),
               .source = "arp"};
    // In the kernel's ARP flags 0x2 marks a completed entry and 0x4 a permanent one. So 0x6 gives
    // permanent and active, 0x2 reachable and active, 0x0 incomplete and inactive.
    n.state = (flags & 0x4) != 0 ? "permanent" : (flags & 0x2) == 0 ? "incomplete" : "reachable";
    n.active = (flags & 0x2) != 0;
    out.push_back(std::move(n));
  }
  return out;
}

// A failed command is not reported: the caller sees an error from the ARP path only if that fails
// as well. The ARP table holds IPv4 entries, so a fallback result has no IPv6 neighbours.
std::expected<std::vector<Neighbor>, base::Error> OSReader::ListNeighbors(const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  std::string program(base::TrimSpace(ip_command));
  if (program.empty()) program = "ip";
  const std::string arp_path = proc_arp_path.empty() ? "/proc/net/arp" : proc_arp_path;
  auto arp = [&arp_path]() -> std::expected<std::vector<Neighbor>, base::Error> {
    auto text = ReadARPFile(arp_path);
    if (!text) return std::unexpected(text.error());
    return ParseProcNetARP(*text);
  };

  // A run_command that is set replaces the runner completely, and the five-second bound of
  // RunDirect then does not apply.
  auto output = run_command ? run_command(ctx, program, {"-j", "neigh", "show"})
                            : RunDirect(runner_, ctx, program, {"-j", "neigh", "show"});
  if (!output) return arp();
  std::optional<std::vector<Neighbor>> parsed;
  // Output over the limit is left unparsed and treated like unreadable JSON.
  if (output->size() <= kMaxSourceBytes) parsed = ParseIPNeighborJSON(*output);
  if (!parsed) {
    // A context that has ended by now returns its own error, without starting the file read.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    return arp();
  }
  return std::move(*parsed);
}

}  // namespace corvane::neighbors
