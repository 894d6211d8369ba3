/*
 * Turns an interface listing into a snapshot of radios and modems, with one capability record per
 * kind. The listing is sorted, then each interface goes first through the Wi-Fi test and then the
 * cellular one, by its sysfs entries and its compacted name. Radios get driver and phy from sysfs;
 * modems get a session state from the listing. A failed listing ends the call, whereas unreadable
 * driver or phy entries just leave their field empty.
 */
#include "access/inventory/inventory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "base/text.h"

namespace corvane::inventory {
namespace {

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [text](std::string_view p) { return text.starts_with(p); });
}

// The sysfs entry decides first, so a radio renamed to "uplink" is still found; the name prefixes
// serve when that entry is absent.
bool IsWiFiInterface(const std::string& root, const std::string& name) {
  struct stat st{};
  if (::lstat((root + "/" + name + "/wireless").c_str(), &st) == 0) return true;
  return StartsWithAny(CompactInterfaceName(name), {"wlan", "wlp", "wlx", "wifi", "ath"});
}

bool IsCellularInterface(const std::string& name) {
  return StartsWithAny(CompactInterfaceName(name), {"wwan", "wwp", "wwx", "rmnet", "qmimux", "mbim"});
}

// The driver is the last component of the link's target: "../../../bus/drivers/iwlwifi" gives
// "iwlwifi". The target itself need not exist.
std::string ReadDriverName(const std::string& root, const std::string& name) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(root + "/" + name + "/device/driver", ec);
  if (ec) return "";
  return target.filename().string();
}

std::string ReadPHYName(const std::string& root, const std::string& name) {
  std::error_code ec;
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(root + "/" + name + "/phy80211", ec)) {
    entries.push_back(e.path().filename().string());
  }
  // A directory that cannot be opened yields no entries and sets `ec`.
  if (ec) return "";
  // Directory order is unspecified, so sorting keeps the choice repeatable. It is byte order:
  // "phy10" comes before "phy2".
  std::ranges::sort(entries);
  for (const std::string& e : entries) {
    if (e.size() >= 3 && e.starts_with("phy")) return e;
  }
  return "";
}

config::CapabilityStateConfig Capability(bool detected, std::string_view found, std::string_view none,
                                         const std::string& at) {
  return {.state = detected ? "detected" : "unavailable",
          .reason = std::string(detected ? found : none),
          .backend = "sysfs",
          .observed_at = at};
}

}  // namespace

std::string CompactInterfaceName(std::string_view name) {
  std::string out;
  for (const char c : base::ToLower(base::TrimSpace(name))) {
    if (c != '-' && c != '_' && c != ' ') out.push_back(c);
  }
  return out;
}

std::string CellularSessionState(const interfaces::Interface& iface) {
  std::string_view raw = base::TrimSpace(iface.link_state);
  // The operational state stands in for a blank link state only; an unrecognised link state gives
  // "unknown" without consulting it.
  if (raw.empty()) raw = iface.oper_state;
  const std::string state = base::ToLower(base::TrimSpace(raw));
  if (state == "up" || state == "active" || state == "connected") return "connected";
  if (state == "down" || state == "dormant" || state == "inactive" || state == "notpresent" ||
      state == "lowerlayerdown") {
    return "disconnected";
  }
  return "unknown";
}

std::expected<Snapshot, base::Error> OSReader::Snapshot(const base::Context& ctx,
                                                        interfaces::Reader& listing) {
  const base::Time at = (now ? now() : base::Time::Now()).UTC();
  std::string root(base::TrimSpace(sysfs_root));
  if (root.empty()) root = "/sys/class/net";
  auto listed = listing.List(ctx);
  if (!listed) return std::unexpected(base::Errorf("list access interfaces: %w", listed.error()));
  // Sorts by the name as listed, before trimming, so " uplink " precedes "eth0".
  std::ranges::stable_sort(*listed, {}, &interfaces::Interface::name);

  inventory::Snapshot snap{.observed_at = at};
  for (const interfaces::Interface& iface : *listed) {
    const std::string name(base::TrimSpace(iface.name));
    if (name.empty() || base::EqualFold(iface.admin_state, "loopback")) continue;
    // Wi-Fi is tested first and the branches exclude each other, so an interface never appears as
    // both radio and modem.
    if (IsWiFiInterface(root, name)) {
      config::WiFiRadioConfig radio;
      radio.id = name;
      radio.interface = name;
      radio.backend = "sysfs";
      radio.driver = ReadDriverName(root, name);
      radio.phy = ReadPHYName(root, name);
      radio.capability_state = "detected";
      snap.wifi.radios.push_back(std::move(radio));
    } else if (IsCellularInterface(name)) {
      config::CellularModemConfig modem;
      modem.id = name;
      modem.interface = name;
      modem.backend = "sysfs";
      modem.access_technology = "unknown";
      modem.registration = "unknown";
      modem.session_state = CellularSessionState(iface);
      modem.capability_state = "detected";
      snap.cellular.modems.push_back(std::move(modem));
    }
  }
  const std::string observed = base::FormatRFC3339(at);
  snap.wifi.capability = Capability(!snap.wifi.radios.empty(), "wireless interface inventory observed",
                                    "no wireless interfaces observed", observed);
  snap.cellular.capability =
      Capability(!snap.cellular.modems.empty(), "cellular modem interface inventory observed",
                 "no cellular modem interfaces observed", observed);
  return snap;
}

}  // namespace corvane::inventory
