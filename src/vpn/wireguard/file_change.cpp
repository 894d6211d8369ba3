/*
 * Works out what separates two texts of a wg-quick file and which routes follow from it. The
 * functions that read such a file share one line walker, so comments, blanks and header case mean
 * the same to each of them: CompareFiles tells whether the [Interface] lines match, and
 * ChangedPeers sorts the peers into those to remove and those to add. RoutedAllowedIPs reads the
 * output of wg instead, and ChangedRoutes compares two such lists. No state is kept between calls.
 */
#include "vpn/wireguard/file_change.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/text.h"

namespace corvane::wireguard {
namespace {

// Calls line(interface_section, key, value, stripped) for every line that is not blank once
// its comment is cut off, as wg-quick's parse_options walks the file.
void ForEachSetting(
    std::string_view text,
    const std::function<void(bool, std::string_view, std::string_view, std::string_view)>& line) {
  bool interface_section = false;
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string_view stripped = base::TrimSpace(raw.substr(0, raw.find('#')));
    if (stripped.empty()) continue;
    const size_t eq = stripped.find('=');
    const std::string_view key = base::TrimSpace(stripped.substr(0, eq));
    // Without an '=' the key and the value are both the whole line, which lets a caller tell
    // "PublicKey" alone from "PublicKey = A".
    const std::string_view value =
        eq == std::string_view::npos ? stripped : base::TrimSpace(stripped.substr(eq + 1));
    // Set before the callback runs, so a header is reported as part of the section it opens;
    // another header, such as [Peer], ends the interface section.
    if (key.starts_with('[')) interface_section = base::AsciiEqualFold(key, "[Interface]");
    line(interface_section, key, value, stripped);
  }
}

std::vector<std::string> InterfaceLines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachSetting(text, [&](bool in_interface, std::string_view key, std::string_view,
                           std::string_view stripped) {
    // Headers are left out so that "[interface]" and "[Interface]" compare equal.
    if (in_interface && !key.starts_with('[')) lines.emplace_back(stripped);
  });
  return lines;
}

// An address of wg-quick's routed form: [0-9a-z:.]+ "/" [0-9]+.
bool IsRoutedPrefix(std::string_view item) {
  const size_t slash = item.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == item.size()) return false;
  const std::string_view address = item.substr(0, slash);
  const std::string_view length = item.substr(slash + 1);
  const bool address_ok = std::ranges::all_of(address, [](char c) {
    return base::IsAsciiDigit(c) || base::IsAsciiLower(c) || c == ':' || c == '.';
  });
  return address_ok && std::ranges::all_of(length, [](char c) { return base::IsAsciiDigit(c); });
}

}  // namespace

FileChange CompareFiles(std::string_view running, std::string_view wanted) {
  if (running == wanted) return FileChange::kNone;
  // Whole lines are compared in file order, so "MTU=1380" against "MTU = 1380", or two settings
  // swapped, counts as an interface change.
  return InterfaceLines(running) == InterfaceLines(wanted) ? FileChange::kPeers
                                                           : FileChange::kInterface;
}

std::string TableOf(std::string_view text) {
  std::string table;
  ForEachSetting(
      text, [&](bool in_interface, std::string_view key, std::string_view value, std::string_view) {
        // Each match overwrites the one before, which makes the last setting win.
        if (in_interface && base::AsciiEqualFold(key, "Table")) table = std::string(value);
      });
  return table;
}

DefaultRoutes DefaultRoutesOf(std::string_view text) {
  DefaultRoutes routes;
  ForEachSetting(
      text, [&](bool in_interface, std::string_view key, std::string_view value, std::string_view) {
        if (in_interface || !base::AsciiEqualFold(key, "AllowedIPs")) return;
        for (std::string_view item : base::Split(value, ',')) {
          item = base::TrimSpace(item);
          if (!item.ends_with("/0")) continue;
          (item.find(':') != std::string_view::npos ? routes.ipv6 : routes.ipv4) = true;
        }
      });
  return routes;
}

std::vector<std::string> RoutedAllowedIPs(std::string_view output) {
  std::vector<std::string> prefixes;
  for (std::string_view line : base::Split(output, '\n')) {
    const std::vector<std::string_view> fields = base::Fields(line);
    // Field 0 is the peer's public key, so the items start at 1.
    for (size_t i = 1; i < fields.size(); ++i) {
      if (IsRoutedPrefix(fields[i])) prefixes.emplace_back(fields[i]);
    }
  }
  return prefixes;
}

namespace {

// One [Peer] section reduced to what ChangedPeers compares: the settings tell whether it changed,
// the names whether it lost one.
struct PeerSection {
  std::string key;
  std::vector<std::string> settings;  // as wg reads them, the header left out
  std::set<std::string> names;        // the settings' keys in lower case
};

// The section as `wg addconf` takes it: its header and settings, one a line.
std::string SectionText(const PeerSection& section) {
  std::string text = "[Peer]\n";
  for (const std::string& setting : section.settings) text += setting + "\n";
  return text;
}

std::vector<PeerSection> PeerSections(std::string_view text) {
  std::vector<PeerSection> sections;
  bool in_peer = false;
  ForEachSetting(
      text, [&](bool, std::string_view key, std::string_view value, std::string_view stripped) {
        if (key.starts_with('[')) {
          in_peer = base::AsciiEqualFold(key, "[Peer]");
          if (in_peer) sections.emplace_back();
          return;
        }
        if (!in_peer) return;
        // There is a section to take here, because in_peer turns true only together with the
        // emplace_back above.
        PeerSection& section = sections.back();
        section.settings.emplace_back(stripped);
        // Lower case keeps a respelled key, "endpoint" for "Endpoint", from looking like a lost
        // setting.
        section.names.insert(base::AsciiLower(key));
        // A line without '=' is its own key and value: no key of a peer.
        if (base::AsciiEqualFold(key, "PublicKey") && value != stripped) {
          section.key = std::string(value);
        }
      });
  return sections;
}

}  // namespace

PeerChanges ChangedPeers(std::string_view running, std::string_view wanted) {
  std::map<std::string, PeerSection, std::less<>> before;
  for (PeerSection& section : PeerSections(running)) {
    before.emplace(section.key, std::move(section));
  }
  PeerChanges changes;
  std::set<std::string, std::less<>> kept;
  for (const PeerSection& section : PeerSections(wanted)) {
    kept.insert(section.key);
    auto was = before.find(section.key);
    if (was != before.end() && was->second.settings == section.settings) continue;
    // Both sets are sorted, as includes requires. If {allowedips, publickey} shrinks to
    // {publickey}, the peer is removed first and added afresh; a new value under the same names,
    // or an extra name, only needs the add.
    if (was != before.end() && !std::ranges::includes(section.names, was->second.names)) {
      changes.removed.push_back(section.key);
    }
    changes.added += SectionText(section);
  }
  // Peers missing from the wanted file come after the changed ones, in the order of their keys.
  for (const auto& [key, section] : before) {
    if (!kept.contains(key)) changes.removed.push_back(key);
  }
  return changes;
}

int PrefixLength(std::string_view prefix) {
  const size_t slash = prefix.find('/');
  if (slash == std::string_view::npos) return -1;
  auto length = base::ParseInt(prefix.substr(slash + 1));
  return length && *length >= 0 && *length <= 128 ? static_cast<int>(*length) : -1;
}

RouteChanges ChangedRoutes(const std::vector<std::string>& before,
                           const std::vector<std::string>& after) {
  // The sets hold views into the caller's vectors, which outlive them; the loops below walk the
  // vectors to keep their order.
  const std::set<std::string_view> had(before.begin(), before.end());
  const std::set<std::string_view> has(after.begin(), after.end());
  RouteChanges changes;
  for (const std::string& prefix : before) {
    if (!has.contains(prefix)) changes.removed.push_back(prefix);
  }
  for (const std::string& prefix : after) {
    if (!had.contains(prefix)) changes.added.push_back(prefix);
  }
  // Being stable, the sort leaves prefixes of equal length in the order of `after`; one without a
  // valid length counts as -1 and goes last.
  std::ranges::stable_sort(changes.added, std::greater<>(),
                           [](const std::string& p) { return PrefixLength(p); });
  return changes;
}

}  // namespace corvane::wireguard
