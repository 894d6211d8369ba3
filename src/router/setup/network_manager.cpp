// The NetworkManager scripts of the host takeover besides the WAN hand-off, which the
// adapter shares. Names and addresses reach them only as positional parameters.
#include "router/setup/steps.h"

namespace corvane::setup {

// $1 the WAN, $2 the LAN. Stops NetworkManager from giving every other wired port its
// automatic DHCP profile.
const std::string_view kNetworkManagerAutoDefaultsScript = R"(set -eu
wan="$1"
lan="$2"
conf_dir=/etc/NetworkManager/conf.d
global_conf="$conf_dir/90-vantel-router-no-auto-default.conf"
global_tmp="$global_conf.tmp"

mkdir -p "$conf_dir"
printf '[main]\nno-auto-default=*\n' >"$global_tmp"
chmod 0644 "$global_tmp"
mv -f "$global_tmp" "$global_conf"

nmcli -t -f NAME,DEVICE,TYPE connection show 2>/dev/null |
  while IFS=: read -r name device kind; do
    if [ "$kind" = "802-3-ethernet" ] && [ -n "$device" ] && [ "$device" != "$wan" ] &&
      [ "$device" != "$lan" ]; then
      case "$name" in
        "Wired connection "*)
          nmcli connection down "$name" >/dev/null 2>&1 || true
          nmcli connection delete "$name" >/dev/null 2>&1 || true
          ;;
      esac
    fi
  done || true

nmcli general reload >/dev/null 2>&1 || true
)";

// $1 the LAN, $2 the router's LAN profile, $3 the gateway address with its length. Pins
// the LAN address in NetworkManager; a refused profile fails the script.
const std::string_view kNetworkManagerLANScript = R"(set -eu
iface="$1"
profile="$2"
cidr="$3"

nmcli device set "$iface" managed yes >/dev/null 2>&1 || true

nmcli -t -f NAME,DEVICE,TYPE connection show --active 2>/dev/null |
  while IFS=: read -r name device kind; do
    if [ "$device" = "$iface" ] && [ "$name" != "$profile" ]; then
      nmcli connection down "$name" >/dev/null 2>&1 || true
    fi
  done || true

nmcli -t -f NAME,DEVICE,TYPE connection show 2>/dev/null |
  while IFS=: read -r name device kind; do
    if [ "$device" = "$iface" ] && [ "$name" != "$profile" ]; then
      nmcli connection modify "$name" connection.autoconnect no >/dev/null 2>&1 || true
    fi
  done || true

if nmcli connection show "$profile" >/dev/null 2>&1; then
  nmcli connection modify "$profile" connection.interface-name "$iface" \
    connection.autoconnect yes ipv4.method manual ipv4.addresses "$cidr" ipv4.gateway "" \
    ipv4.never-default yes ipv4.ignore-auto-dns yes ipv6.method disabled
else
  nmcli connection add type ethernet ifname "$iface" con-name "$profile" \
    connection.autoconnect yes ipv4.method manual ipv4.addresses "$cidr" \
    ipv4.never-default yes ipv4.ignore-auto-dns yes ipv6.method disabled
fi

nmcli connection up "$profile"
)";

}  // namespace corvane::setup
