// The hand-off of a WAN device from NetworkManager: the one script that the adapter's
// NetworkManager step and the control tool's setup both run, so the two leave the host
// alike. It is run as `sh -c <script> <name> <interface> <profile>`; the device and profile
// names reach it only as positional parameters and are quoted wherever it uses them.
#pragma once

#include <string>
#include <string_view>

namespace corvane::linuxcmd {

// $0 of the hand-off script.
inline constexpr std::string_view kNetworkManagerWANScriptName = "vantel-router-nm-wan";

// Whether NetworkManager runs here; the hand-off is left out when this fails.
inline constexpr std::string_view kNetworkManagerProbeScript =
    "command -v nmcli >/dev/null 2>&1 && systemctl is-active --quiet NetworkManager";

// Takes the device's connections down and strips them of autoconnect, default route and
// DNS, writes the host-wide no-auto-default drop-in and the device's unmanaged drop-in
// (mode 0644, each through a temporary file), keeps the router's own disabled profile for
// the device, and sets the device unmanaged and up. Only the drop-ins can make it fail;
// every nmcli and ip command is best effort.
inline constexpr std::string_view kNetworkManagerWANScript = R"(set -eu
iface="$1"
profile="$2"
conf_dir=/etc/NetworkManager/conf.d
global_conf="$conf_dir/90-vantel-router-no-auto-default.conf"
device_conf="$conf_dir/99-vantel-router-wan-$iface.conf"
global_tmp="$global_conf.tmp"
device_tmp="$device_conf.tmp"

nmcli -t -f NAME,DEVICE,TYPE connection show --active 2>/dev/null |
  while IFS=: read -r name device kind; do
    if [ "$device" = "$iface" ]; then
      nmcli connection down "$name" >/dev/null 2>&1 || true
    fi
  done || true

nmcli -t -f NAME,DEVICE,TYPE connection show 2>/dev/null |
  while IFS=: read -r name device kind; do
    if [ "$device" = "$iface" ]; then
      nmcli connection modify "$name" connection.autoconnect no ipv4.never-default yes \
        ipv4.ignore-auto-dns yes >/dev/null 2>&1 ||
        nmcli connection modify "$name" connection.autoconnect no >/dev/null 2>&1 || true
    fi
  done || true

mkdir -p "$conf_dir"
printf '[main]\nno-auto-default=*\n' >"$global_tmp"
chmod 0644 "$global_tmp"
mv -f "$global_tmp" "$global_conf"
printf '[device-vantel-router-wan-%s]\nmatch-device=interface-name:%s\nmanaged=false\n' \
  "$iface" "$iface" >"$device_tmp"
chmod 0644 "$device_tmp"
mv -f "$device_tmp" "$device_conf"

if nmcli connection show "$profile" >/dev/null 2>&1; then
  nmcli connection modify "$profile" connection.interface-name "$iface" \
    connection.autoconnect no ipv4.method disabled ipv4.never-default yes \
    ipv4.ignore-auto-dns yes ipv6.method disabled >/dev/null 2>&1 ||
    nmcli connection modify "$profile" connection.interface-name "$iface" \
      connection.autoconnect no >/dev/null 2>&1 || true
else
  nmcli connection add type ethernet ifname "$iface" con-name "$profile" \
    connection.autoconnect no ipv4.method disabled ipv4.never-default yes \
    ipv4.ignore-auto-dns yes ipv6.method disabled >/dev/null 2>&1 || true
fi

nmcli general reload >/dev/null 2>&1 || true
nmcli device set "$iface" managed no >/dev/null 2>&1 || true
ip link set dev "$iface" up >/dev/null 2>&1 || true
)";

// The router's own NetworkManager profile of a WAN device: "vantel-router-wan-<interface>".
[[nodiscard]] std::string NetworkManagerProfileName(std::string_view interface);

}  // namespace corvane::linuxcmd
