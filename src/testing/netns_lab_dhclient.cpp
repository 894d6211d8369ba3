// The router lab's Debian DHCP client: ISC dhclient in a LAN namespace, with a script of the
// lab's own that puts the lease on the device and records it, every file in the lab's
// directory.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "testing/netns_lab.h"
#include "testing/read_file.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// dhclient's script: what the distribution's dhclient-script does to the device, without
// touching /etc/resolv.conf, and the lease recorded beside the script.
constexpr std::string_view kDhclientScript = R"(#!/bin/sh
case "$reason" in
  PREINIT)
    ip link set dev "$interface" up
    ;;
  BOUND|RENEW|REBIND|REBOOT)
    if [ -n "$old_ip_address" ] && [ "$old_ip_address" != "$new_ip_address" ]; then
      ip address flush dev "$interface"
    fi
    ip address replace "$new_ip_address/$new_subnet_mask" dev "$interface"
    for router in $new_routers; do
      ip route replace default via "$router" dev "$interface"
      break
    done
    printf 'address=%s\nrouter=%s\ndns=%s\ndomain=%s\nntp=%s\n' \
      "$new_ip_address" "$new_routers" "$new_domain_name_servers" "$new_domain_name" \
      "$new_ntp_servers" > "$0.lease.tmp"
    mv "$0.lease.tmp" "$0.lease"
    ;;
  EXPIRE|FAIL|RELEASE|STOP)
    ip address flush dev "$interface"
    rm -f "$0.lease"
    ;;
esac
exit 0
)";

constexpr std::string_view kDhclientConfig =
    "timeout 20;\nretry 1;\n"
    "request subnet-mask, broadcast-address, routers, domain-name, domain-name-servers, "
    "ntp-servers;\n";

LabLease ParseLease(const std::string& recorded) {
  LabLease lease;
  std::istringstream lines(recorded);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "address") lease.address = value;
    if (key == "router") lease.router = value;
    if (key == "dns") lease.dns = value;
    if (key == "domain") lease.domain = value;
    if (key == "ntp") lease.ntp = value;
  }
  return lease;
}

}  // namespace

std::string RouterLab::DhclientBase(int index) const {
  return base::Sprintf("%s/lan%d-dhclient", dir_path_, static_cast<int64_t>(index));
}

std::expected<LabLease, base::Error> RouterLab::RequestDhclientLease(int index,
                                                                     std::chrono::seconds timeout) {
  const std::string base = DhclientBase(index);
  const std::string script = base + ".sh";
  std::ofstream(script, std::ios::trunc) << kDhclientScript;
  ::chmod(script.c_str(), 0700);
  std::ofstream(base + ".conf", std::ios::trunc) << kDhclientConfig;
  fs::remove(script + ".lease");
  // -1: one try, then it exits non-zero; once bound it goes to the background, where it
  // renews until ReleaseDhclientLease or the lab's end.
  auto ran = lan(index).Run({"dhclient", "-4", "-1", "-v", "-cf", base + ".conf", "-sf", script,
                             "-pf", base + ".pid", "-lf", base + ".leases", "eth0"},
                            std::nullopt, timeout + std::chrono::seconds(5));
  if (!ran) return std::unexpected(base::Errorf("run dhclient: %w", ran.error()));
  const std::string recorded = ReadAll(script + ".lease");
  if (recorded.empty()) return std::unexpected(base::Error("dhclient recorded no lease"));
  return ParseLease(recorded);
}

base::Status RouterLab::ReleaseDhclientLease(int index) {
  const std::string base = DhclientBase(index);
  if (!fs::exists(base + ".pid")) return {};
  auto ran = lan(index).Run({"dhclient", "-4", "-r", "-cf", base + ".conf", "-sf", base + ".sh",
                             "-pf", base + ".pid", "-lf", base + ".leases", "eth0"});
  if (!ran) return std::unexpected(base::Errorf("release dhclient lease: %w", ran.error()));
  return {};
}

}  // namespace corvane::testing
