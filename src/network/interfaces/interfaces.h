// The host's network interfaces and their traffic counters: flags, administrative and
// operational state, carrier, kind, driver, alias, master, parent, how the hardware
// address was assigned, what NetworkManager says, addresses. Every call reads the host
// afresh; one interface's problem degrades that interface's field only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "host/executil/process_runner.h"
#include "network/linkstate/linkstate.h"

namespace corvane::interfaces {

struct Address {
  std::string address{};  // "192.0.2.1/24"

  bool operator==(const Address&) const = default;
  static constexpr auto JsonFields() { return std::tuple{json::F("address", &Address::address)}; }
};

struct Interface {
  std::string name{};
  int64_t index = 0;
  int64_t mtu = 0;
  std::string hardware_addr{};
  std::vector<std::string> flags{};
  std::string link_state{};
  std::string admin_state{};
  std::string oper_state{};
  std::optional<bool> carrier{};
  std::string type{};
  std::string driver{};
  std::string alias{};
  std::string master{};
  std::string parent{};
  std::string address_source{};
  std::optional<linkstate::NetworkManagerState> network_manager{};
  std::vector<Address> addresses{};
  std::string address_error{};

  bool operator==(const Interface&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("name", &Interface::name),
                      F("index", &Interface::index),
                      F("mtu", &Interface::mtu),
                      F("hardware_addr", &Interface::hardware_addr, kOmitEmpty),
                      F("flags", &Interface::flags),
                      F("link_state", &Interface::link_state),
                      F("admin_state", &Interface::admin_state),
                      F("oper_state", &Interface::oper_state),
                      F("carrier", &Interface::carrier, kOmitEmpty),
                      F("type", &Interface::type, kOmitEmpty),
                      F("driver", &Interface::driver, kOmitEmpty),
                      F("alias", &Interface::alias, kOmitEmpty),
                      F("master", &Interface::master, kOmitEmpty),
                      F("parent", &Interface::parent, kOmitEmpty),
                      F("address_source", &Interface::address_source, kOmitEmpty),
                      F("network_manager", &Interface::network_manager, kOmitEmpty),
                      F("addresses", &Interface::addresses),
                      F("address_error", &Interface::address_error, kOmitEmpty)};
  }
};

struct CounterSnapshot {
  std::string name{};
  bool available = false;
  linkstate::TrafficCounters counters{};
  std::string error{};

  bool operator==(const CounterSnapshot&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("name", &CounterSnapshot::name), F("available", &CounterSnapshot::available),
                      F("counters", &CounterSnapshot::counters),
                      F("error", &CounterSnapshot::error, json::kOmitEmpty)};
  }
};

// One interface as the operating system lists it.
struct HostInterface {
  int64_t index = 0;
  int64_t mtu = 0;
  std::string name{};
  std::vector<uint8_t> hardware_addr{};
  uint32_t flags = 0;  // the bits below
};
inline constexpr uint32_t kFlagUp = 1 << 0;
inline constexpr uint32_t kFlagBroadcast = 1 << 1;
inline constexpr uint32_t kFlagLoopback = 1 << 2;
inline constexpr uint32_t kFlagPointToPoint = 1 << 3;
inline constexpr uint32_t kFlagMulticast = 1 << 4;

class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual std::expected<std::vector<Interface>, base::Error> List(
      const base::Context& ctx) = 0;
  // The interface of exactly this name; found false (and no error) when there is none.
  [[nodiscard]] virtual std::expected<std::pair<Interface, bool>, base::Error> Get(
      const base::Context& ctx, std::string_view name) = 0;
};

class CounterReader {
 public:
  virtual ~CounterReader() = default;
  [[nodiscard]] virtual std::expected<std::vector<CounterSnapshot>, base::Error> ListCounters(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual std::expected<std::pair<CounterSnapshot, bool>, base::Error> GetCounters(
      const base::Context& ctx, std::string_view name) = 0;
};

using NetworkManagerDevices = std::map<std::string, linkstate::NetworkManagerState>;

class OSReader final : public Reader, public CounterReader {
 public:
  std::string sysfs_root = "/sys/class/net";
  std::function<std::expected<std::vector<HostInterface>, base::Error>()> list_interfaces{};
  std::function<std::expected<std::vector<std::string>, base::Error>(const HostInterface&)> addrs{};
  std::function<std::expected<NetworkManagerDevices, base::Error>(const base::Context&)>
      network_manager{};

  [[nodiscard]] std::expected<std::vector<Interface>, base::Error> List(const base::Context& ctx) override;
  [[nodiscard]] std::expected<std::pair<Interface, bool>, base::Error> Get(
      const base::Context& ctx, std::string_view name) override;
  [[nodiscard]] std::expected<std::vector<CounterSnapshot>, base::Error> ListCounters(
      const base::Context& ctx) override;
  [[nodiscard]] std::expected<std::pair<CounterSnapshot, bool>, base::Error> GetCounters(
      const base::Context& ctx, std::string_view name) override;

 private:
  executil::ProcessRunner runner_;  // keeps where nmcli was found; a missing one looked for again
};

// The kernel's interface list (name, index, MTU, hardware address, flags).
[[nodiscard]] std::expected<std::vector<HostInterface>, base::Error> ListHostInterfaces();
// The interface's addresses as "address/length".
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> ListHostAddresses(
    const HostInterface& iface);
// `nmcli -t -f GENERAL.* device show` output, by device name.
[[nodiscard]] NetworkManagerDevices ParseNetworkManagerDevices(std::string_view output);
// A backslash keeps the next character as it is; a trailing one stays.
[[nodiscard]] std::string NmcliUnescape(std::string_view value);

}  // namespace corvane::interfaces
