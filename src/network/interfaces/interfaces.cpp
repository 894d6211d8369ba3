/*
 * Merges the host's interface list with sysfs files, NetworkManager's view from nmcli and the
 * address lists into one record per interface, and reads traffic counters separately. List and
 * ListCounters each check the context, enumerate the interfaces anew and sort by name; Get and
 * GetCounters run the full listing and pick the first match. A failed enumeration ends the call,
 * while unreadable sysfs files, a failed nmcli run or failed address lookup only leave fields
 * empty or put a message in the record. The list_interfaces, network_manager and addrs hooks
 * replace the host's own sources when set.
 */
#include "network/interfaces/interfaces.h"

#include <unistd.h>

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "base/format.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "host/executil/process_runner.h"

namespace corvane::interfaces {
namespace {

// A missing file, a failed read and an empty file all give "", so callers can't tell them apart.
// The kernel refuses reads of some attributes, such as carrier on an interface that is down, and
// those end up here too.
std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  return std::string(base::TrimSpace(text.str()));
}

// Gives the last part of a link's target: "../../bus/pci/drivers/e1000e" becomes "e1000e".
// readlink adds no terminating zero, so the view must take its length from n. A missing path or
// one that is no link gives "".
std::string LinkTargetBase(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string_view target(buf, static_cast<size_t>(n));
  while (target.size() > 1 && target.ends_with('/')) target.remove_suffix(1);
  const size_t slash = target.rfind('/');
  return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

// Words come out in table order whatever the bits' values, and bits without a table row are
// dropped. The result is never empty: no known bit gives "none".
std::vector<std::string> FlagWords(uint32_t flags) {
  static constexpr std::pair<uint32_t, std::string_view> kWords[] = {
      {kFlagUp, "up"},
      {kFlagBroadcast, "broadcast"},
      {kFlagLoopback, "loopback"},
      {kFlagPointToPoint, "point_to_point"},
      {kFlagMulticast, "multicast"}};
  std::vector<std::string> words;
  for (const auto& [bit, word] : kWords) {
    if ((flags & bit) != 0) words.emplace_back(word);
  }
  if (words.empty()) words.emplace_back("none");
  return words;
}

// Takes the number from the sysfs type file as text. Type 65534 is shared by tunnels without a
// link header, so only the name tells them apart: "wg0" gives "wireguard", "tun0" gives "none". An
// unlisted number is kept visible, so "801" becomes "type-801".
std::string TypeWord(std::string_view name, std::string_view text) {
  if (text.empty()) return "";
  if (text == "1") return "ethernet";
  if (text == "512") return "ppp";
  if (text == "768") return "ipip";
  if (text == "772") return "loopback";
  if (text == "778") return "gre";
  if (text == "65534") return name.starts_with("wg") ? "wireguard" : "none";
  return "type-" + std::string(text);
}

// Names the value of addr_assign_type; an unlisted "7" stays visible as "type-7", and an
// unreadable file gives "".
std::string AddressSourceWord(std::string_view text) {
  if (text.empty()) return "";
  if (text == "0") return "permanent";
  if (text == "1") return "random";
  if (text == "2") return "stolen";
  if (text == "3") return "set";
  return "type-" + std::string(text);
}

// The whole text must be a number: "", "12a" and values beyond int64_t all give 0, which List
// takes as having no parent.
int64_t DecimalOrZero(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// NetworkManager is optional here: a run that ends with any cause, such as a missing nmcli or the
// two-second bound passing, gives an empty map and List carries on. Error output is kept apart so
// that messages can't be parsed as fields.
NetworkManagerDevices QueryNetworkManager(executil::ProcessRunner& runner,
                                          const base::Context& ctx) {
  const base::Context bounded = ctx.WithTimeout(std::chrono::seconds(2));
  auto run = runner.Execute(
      bounded, {.name = "nmcli",
                .args = {"-t", "-f",
                         "GENERAL.DEVICE,GENERAL.TYPE,GENERAL.STATE,GENERAL.CONNECTION,GENERAL.NM-MANAGED",
                         "device", "show"},
                .output_limit = 4 << 20,
                // Output at the bound is dropped whole, never parsed cut.
                .fail_at_output_limit = true,
                .split_error_output = true});
  bounded.Cancel();
  if (run.cause) return {};
  return ParseNetworkManagerDevices(run.output.output);
}

}  // namespace

// Undoes the backslash escapes of nmcli's terse output: "a\:b" becomes "a:b" and a double
// backslash becomes one. The character after a backslash is copied as it is, and a lone backslash
// at the end is kept.
std::string NmcliUnescape(std::string_view value) {
  const std::string valid = base::ToValidUtf8(value);
  std::string out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  auto left = static_cast<utf8proc_ssize_t>(valid.size());
  bool escaped = false;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Stepping one byte when decoding fails keeps the loop moving; without it a zero or negative
    // length would never end it.
    if (n <= 0) n = 1;
    const std::string_view ch(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    if (!escaped && ch == "\\") {
      escaped = true;
    } else {
      out.append(ch);
      escaped = false;
    }
    p += n;
    left -= n;
  }
  if (escaped) out.push_back('\\');
  return out;
}

// Each GENERAL.DEVICE line starts a new record and the fields after it belong to that device, so
// the order of lines matters. Fields before the first device are skipped, and a device listed
// twice keeps its last record.
NetworkManagerDevices ParseNetworkManagerDevices(std::string_view output) {
  NetworkManagerDevices devices;
  std::string device;
  linkstate::NetworkManagerState state;
  bool open = false;
  // Stores the record being built. It runs when the next device starts and once more after the
  // loop, or the last device would be lost. A record with an empty device name is dropped.
  auto close = [&] {
    if (open && !device.empty()) devices[device] = state;
  };
  for (const std::string_view raw : base::Split(output, '\n')) {
    const std::string_view line = base::TrimSpace(raw);
    // Only the first colon separates key from value, so later ones stay in the value:
    // "GENERAL.CONNECTION:Home\:5G" gives "Home:5G" once unescaped.
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, colon));
    const std::string value = NmcliUnescape(base::TrimSpace(line.substr(colon + 1)));
    if (key == "GENERAL.DEVICE") {
      close();
      device = value;
      state = {};
      open = true;
    } else if (!open) {
      continue;
    } else if (key == "GENERAL.TYPE") {
      state.type = value;
    } else if (key == "GENERAL.STATE") {
      state.state = value;
    } else if (key == "GENERAL.CONNECTION") {
      // nmcli prints "--" for no connection; the field then stays empty.
      if (value != "--") state.connection = value;
    } else if (key == "GENERAL.NM-MANAGED") {
      state.managed = base::ToLower(value);
    }
  }
  close();
  return devices;
}

std::expected<std::vector<Interface>, base::Error> OSReader::List(const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto listed = list_interfaces ? list_interfaces() : ListHostInterfaces();
  if (!listed) return std::unexpected(base::Errorf("list system interfaces: %w", listed.error()));
  NetworkManagerDevices nm;
  if (network_manager) {
    auto devices = network_manager(ctx);
    // A hook's error ends the whole call, unlike the nmcli query below, which has no way to report
    // failure.
    if (!devices) return std::unexpected(devices.error());
    nm = std::move(*devices);
  } else {
    nm = QueryNetworkManager(runner_, ctx);
  }
  // Filled before the main loop because a parent may come later in the list than its child. If an
  // index appears twice, the first name stays.
  std::unordered_map<int64_t, std::string> names;
  for (const HostInterface& h : *listed) {
    if (h.index > 0) names.emplace(h.index, h.name);
  }
  std::vector<Interface> out;
  out.reserve(listed->size());
  for (const HostInterface& h : *listed) {
    const std::string dir = sysfs_root + "/" + h.name + "/";
    const bool loopback = (h.flags & kFlagLoopback) != 0;
    Interface i{.name = h.name, .index = h.index, .mtu = h.mtu};
    i.hardware_addr = netaddr::FormatMAC(h.hardware_addr);
    i.flags = FlagWords(h.flags);
    i.admin_state = loopback ? "loopback" : (h.flags & kFlagUp) != 0 ? "up" : "down";
    // Loopback gets fixed words, and its operstate, carrier and type files are not read.
    if (loopback) {
      i.oper_state = "loopback";
      i.carrier = true;
      i.link_state = "loopback";
      i.type = "loopback";
    } else {
      i.oper_state = ReadTrimmed(dir + "operstate");
      if (i.oper_state.empty()) i.oper_state = "unknown";
      // Anything but "1" or "0", including a refused read, leaves carrier at its initial value, so
      // no link state is made up.
      const std::string carrier = ReadTrimmed(dir + "carrier");
      if (carrier == "1") i.carrier = true;
      if (carrier == "0") i.carrier = false;
      // Some virtual devices report "unknown" while they work, so the admin state stands in: a
      // tunnel that is up shows "up".
      i.link_state = i.oper_state == "unknown" ? i.admin_state : i.oper_state;
      i.type = TypeWord(h.name, ReadTrimmed(dir + "type"));
    }
    i.driver = LinkTargetBase(dir + "device/driver");
    i.alias = ReadTrimmed(dir + "ifalias");
    i.master = LinkTargetBase(dir + "master");
    // iflink holds the index of the lower device, or the interface's own index when there is none.
    // With eth0 at index 2, a VLAN at index 5 whose iflink is 2 gets "eth0" as parent. An index
    // not in this list, as for a veth peer in another namespace, leaves parent empty.
    const int64_t parent = DecimalOrZero(ReadTrimmed(dir + "iflink"));
    if (parent != 0 && parent != h.index) {
      if (auto it = names.find(parent); it != names.end()) i.parent = it->second;
    }
    i.address_source = AddressSourceWord(ReadTrimmed(dir + "addr_assign_type"));
    if (auto it = nm.find(h.name); it != nm.end()) i.network_manager = it->second;
    auto addresses = addrs ? addrs(h) : ListHostAddresses(h);
    // A failed address lookup is noted on this interface alone; the others are still listed.
    if (addresses) {
      for (std::string& a : *addresses) i.addresses.push_back({std::move(a)});
    } else {
      i.address_error = base::Sprintf("list addresses for %s: %v", h.name, addresses.error());
    }
    out.push_back(std::move(i));
  }
  std::ranges::stable_sort(out, {}, &Interface::name);
  return out;
}

// The flag tells an unknown name, which is no error, from a found one. Errors come only from List,
// whose full cost, the nmcli run included, is paid for a single name.
std::expected<std::pair<Interface, bool>, base::Error> OSReader::Get(const base::Context& ctx,
                                                                     std::string_view name) {
  auto all = List(ctx);
  if (!all) return std::unexpected(all.error());
  for (Interface& i : *all) {
    if (i.name == name) return std::pair{std::move(i), true};
  }
  return std::pair{Interface{}, false};
}

namespace {

// Reads the eight files in turn and stops at the first failure, leaving available unset. Values
// read before that stay in the snapshot, so check available before using them.
CounterSnapshot ReadCounters(const std::string& root, const std::string& name) {
  CounterSnapshot snap{.name = name};
  linkstate::TrafficCounters& c = snap.counters;
  const std::pair<std::string_view, uint64_t*> files[] = {
      {"rx_bytes", &c.rx_bytes},     {"tx_bytes", &c.tx_bytes},     {"rx_packets", &c.rx_packets},
      {"tx_packets", &c.tx_packets}, {"rx_errors", &c.rx_errors},   {"tx_errors", &c.tx_errors},
      {"rx_dropped", &c.rx_dropped}, {"tx_dropped", &c.tx_dropped}};
  for (const auto& [file, field] : files) {
    const std::string path = root + "/" + name + "/statistics/" + std::string(file);
    const std::string text = ReadTrimmed(path);
    if (text.empty()) {
      snap.error = base::Sprintf("read %s: missing counter", path);
      return snap;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The empty case has returned above, so text[0] exists. The number must fill the whole text:
    // "12x" is invalid syntax, and 18446744073709551616, one past the largest uint64_t, is out of
    // range.
    if (ec != std::errc() || end != text.data() + text.size() || !base::IsAsciiDigit(text[0])) {
      snap.error = base::Sprintf("parse %s: %s", path,
                                 ec == std::errc::result_out_of_range
                                     ? base::Sprintf("strconv.ParseUint: parsing %q: value out of range", text)
                                     : base::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", text));
      return snap;
    }
    *field = value;
  }
  snap.available = true;
  return snap;
}

}  // namespace

// Fails only for an ended context or a failed enumeration; an interface with unreadable counters
// stays in the result with its error text.
std::expected<std::vector<CounterSnapshot>, base::Error> OSReader::ListCounters(
    const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto listed = list_interfaces ? list_interfaces() : ListHostInterfaces();
  if (!listed) {
    return std::unexpected(base::Errorf("list system interfaces for counters: %w", listed.error()));
  }
  std::vector<CounterSnapshot> out;
  for (const HostInterface& h : *listed) out.push_back(ReadCounters(sysfs_root, h.name));
  std::ranges::stable_sort(out, {}, &CounterSnapshot::name);
  return out;
}

// True means the interface exists, not that its counters could be read: the snapshot may still
// carry an error.
std::expected<std::pair<CounterSnapshot, bool>, base::Error> OSReader::GetCounters(
    const base::Context& ctx, std::string_view name) {
  auto all = ListCounters(ctx);
  if (!all) return std::unexpected(all.error());
  for (CounterSnapshot& s : *all) {
    if (s.name == name) return std::pair{std::move(s), true};
  }
  return std::pair{CounterSnapshot{}, false};
}

}  // namespace corvane::interfaces
