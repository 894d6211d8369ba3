// Which Wi-Fi radios and cellular modems the host has, recognised by sysfs and interface
// names, with a capability record per kind. Talks to no radio or modem: fields it cannot
// know stay empty. Changes nothing, keeps no state.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "config/access.h"
#include "network/interfaces/interfaces.h"

namespace corvane::inventory {

struct WiFiInventory {
  config::CapabilityStateConfig capability{};
  std::vector<config::WiFiRadioConfig> radios{};

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("capability", &WiFiInventory::capability), F("radios", &WiFiInventory::radios)};
  }
};

struct CellularInventory {
  config::CapabilityStateConfig capability{};
  std::vector<config::CellularModemConfig> modems{};

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("capability", &CellularInventory::capability),
                      F("modems", &CellularInventory::modems)};
  }
};

struct Snapshot {
  base::Time observed_at{};
  WiFiInventory wifi{};
  CellularInventory cellular{};

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("observed_at", &Snapshot::observed_at), F("wifi", &Snapshot::wifi),
                      F("cellular", &Snapshot::cellular)};
  }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // The radios and modems among the interfaces `listing` lists, so that a caller that has
  // listed them already hands its listing in; its error as "list access interfaces: ...".
  [[nodiscard]] virtual std::expected<inventory::Snapshot, base::Error> Snapshot(
      const base::Context& ctx, interfaces::Reader& listing) = 0;
};

class OSReader final : public Reader {
 public:
  std::string sysfs_root{};           // "/sys/class/net" when blank
  std::function<base::Time()> now{};  // the system clock when empty

  [[nodiscard]] std::expected<inventory::Snapshot, base::Error> Snapshot(
      const base::Context& ctx, interfaces::Reader& listing) override;
};

// Trimmed, lower case, without '-', '_' and ' ': "WLAN-0" gives "wlan0".
[[nodiscard]] std::string CompactInterfaceName(std::string_view name);
// "connected", "disconnected" or "unknown" from a link or operational state.
[[nodiscard]] std::string CellularSessionState(const interfaces::Interface& iface);

}  // namespace corvane::inventory
