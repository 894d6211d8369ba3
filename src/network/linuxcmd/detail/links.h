// The ownership marks of the adapter's virtual devices, the sysfs reads behind them, and
// the readers of the bridge tool's VLAN listings. Pure apart from ReadSysfsFile.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::linuxcmd::detail {

inline constexpr std::string_view kBridgeMark = "vantel-router:bridge";
inline constexpr std::string_view kBondMark = "vantel-router:bond";
inline constexpr std::string_view kVRFMarkPrefix = "vantel-router:vrf:";
inline constexpr std::string_view kVLANMarkPrefix = "vantel-router:vlan:";

// Whether a trimmed alias is one of the four marks: the bridge or bond mark exactly, or a
// text beginning with the VRF or VLAN prefix.
[[nodiscard]] bool IsOwnershipMark(std::string_view alias);
[[nodiscard]] std::string VRFMark(int64_t table);
[[nodiscard]] std::string VLANMark(std::string_view parent, int64_t id);

// The bytes of a sysfs file, nothing when it does not exist, or the reason it could not be
// read ("open <path>: ...").
[[nodiscard]] std::expected<std::optional<std::string>, base::Error> ReadSysfsFile(
    const std::string& path);

// VLAN ids 1..4094 of a listing.
using VLANSet = std::set<int64_t>;

// `bridge -j vlan show`: an array of {"ifname", "vlans": [{"vlan", "vlanEnd"}]}; every
// entry counts whatever its port. A decoding error is returned.
[[nodiscard]] std::expected<VLANSet, base::Error> ParseBridgeVLANJSON(std::string_view text);
// `bridge vlan show`: every white-space separated token read by AddBridgeVLANIDToken.
[[nodiscard]] VLANSet ParseBridgeVLANText(std::string_view text);
// "10" adds 10, "1-5" adds 1 to 5, "7-0" adds 7; a start outside 1..4094, an end below the
// start or above 4094 and anything not a number add nothing.
void AddBridgeVLANIDToken(VLANSet& set, std::string_view token);

}  // namespace corvane::linuxcmd::detail
