// dnsmasq configuration from the router configuration: which networks dnsmasq serves, one
// instance per VRF group with its fixed file paths (the default group's DHCP in an instance
// of its own), and each instance's texts: the main configuration, its block list, and the
// host records and DHCP hosts that dnsmasq reads again while it runs (from directories it
// watches, or on SIGHUP), so that a change of those alone needs no restart. Every question
// about a blocked domain or a name below it is answered by dnsmasq itself: A and AAAA with
// 0.0.0.0 and :: ("address=/name/#"), or with a sinkhole address configured, that address
// for its family and the other family's unspecified address; every other type without data
// ("local=/name/"), so that none is forwarded. Pure; starting, stopping and checking the
// processes is left to the supervisor, reading their lease and query-log files to the
// readers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/fields.h"
#include "base/shared_text.h"

namespace corvane::config {
struct Config;
struct DNSConfig;
}  // namespace corvane::config

namespace corvane::dnsmasq {

// Every configuration, pid and lease file lies directly in the run directory, every
// query log directly in the log directory.
inline constexpr std::string_view kRunDir = "/run/vantel-router/dnsmasq";
inline constexpr std::string_view kLogDir = "/var/log/vantel-router/dnsmasq";
// Matches the lease file of the default instance and of every VRF instance.
inline constexpr std::string_view kLeaseGlob = "/run/vantel-router/dnsmasq/vantel-dnsmasq*.leases";
inline constexpr std::string_view kDefaultInstanceID = "default";
// The instance that serves the default group's DHCP (DHCPv4 and relays) when one of its
// networks has either, beside the default instance, which then serves its DNS and router
// advertisements alone: a change of the DNS alone (the block list, upstreams) restarts no
// DHCP server, and one of DHCP alone no DNS server. It keeps its leases in the default
// instance's lease file and answers their names to the default instance alone.
inline constexpr std::string_view kDHCPInstanceID = "dhcp";
// What dnsmasq reads again while it runs, after it has left root for its own user: the host
// records and DHCP hosts of each instance, in directories of their own below this one.
// Unlike the run directory, its group (dnsmasq's) may read it; only root writes there.
inline constexpr std::string_view kShareDir = "/run/vantel-router-dnsmasq";

// The files of the instance whose configuration is `config_path`, named after its stem
// ("vantel-dnsmasq" for the default instance): the block list beside the configuration,
// read at start ("<stem>.blocked", named by a conf-file line), and the directories in
// `share_dir` that dnsmasq watches: "<stem>.hosts.d" (hostsdir, its file "hosts") and
// "<stem>.dhcp-hosts.d" (dhcp-hostsdir).
struct InstanceFiles {
  std::string blocked;
  std::string hosts_dir;
  std::string dhcp_hosts_dir;
};
[[nodiscard]] InstanceFiles FilesOf(std::string_view config_path,
                                    std::string_view share_dir = kShareDir);

// One dnsmasq process.
struct Instance {
  std::string id;  // "default", or "vrf-" + tag of the VRF name + "-" + table
  bool enabled = false;
  base::SharedText config;  // the main configuration text
  std::string config_path;
  std::string pid_path;
  std::string lease_path;
  std::string log_path;
  // The Linux interfaces of the instance's networks in byte order, one per network.
  std::vector<std::string> interfaces;
  std::string vrf_name;  // as configured; empty for the default instance
  int64_t vrf_table = 0;
  // The block list's lines, written to FilesOf(config_path).blocked, which `config` names
  // when there are any: made from the shield's list as it is read. Left out of the JSON
  // form, which a plan's review shows: they are the document's own list again, and many
  // megabytes of it.
  base::SharedText blocked = {};
  // The DNS hosts as a hosts file ("10.0.0.5 nas nas.lan"), and the static leases and
  // device policy tags as dhcp-host values ("aa:bb:cc:dd:ee:ff,nas,10.0.0.5,infinite"),
  // one a line, for the directories the main text names.
  base::SharedText hosts = {};
  base::SharedText dhcp_hosts = {};

  bool operator==(const Instance&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &Instance::id),
                      F("enabled", &Instance::enabled),
                      F("config", &Instance::config, json::kOmitEmpty),
                      F("hosts", &Instance::hosts, json::kOmitEmpty),
                      F("dhcp_hosts", &Instance::dhcp_hosts, json::kOmitEmpty),
                      F("config_path", &Instance::config_path, json::kOmitEmpty),
                      F("pid_path", &Instance::pid_path, json::kOmitEmpty),
                      F("lease_path", &Instance::lease_path, json::kOmitEmpty),
                      F("log_path", &Instance::log_path, json::kOmitEmpty),
                      F("interfaces", &Instance::interfaces, json::kOmitEmpty),
                      F("vrf_name", &Instance::vrf_name, json::kOmitEmpty),
                      F("vrf_table", &Instance::vrf_table, json::kOmitEmpty)};
  }
};

// Everything dnsmasq needs for one configuration; the payload of the dnsmasq plan step.
// The top-level fields repeat those of the default instance, or of the first instance
// when every served network lies in a VRF.
struct Artifact {
  bool enabled = false;     // false: no dnsmasq is wanted (the paths are the default's)
  base::SharedText config;  // the primary instance's text, sharing its buffer
  std::string config_path;
  std::string pid_path;
  std::string lease_path;
  std::vector<std::string> interfaces;
  // The default instance first, then the DHCP instance, then the VRF instances in byte
  // order of their id.
  std::vector<Instance> instances;

  bool operator==(const Artifact&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &Artifact::enabled),
                      F("config", &Artifact::config, json::kOmitEmpty),
                      F("config_path", &Artifact::config_path, json::kOmitEmpty),
                      F("pid_path", &Artifact::pid_path, json::kOmitEmpty),
                      F("lease_path", &Artifact::lease_path, json::kOmitEmpty),
                      F("interfaces", &Artifact::interfaces, json::kOmitEmpty),
                      F("instances", &Artifact::instances, json::kOmitEmpty)};
  }
};

// The artifact of `config`, read from a normalised copy. A configuration that wants
// nothing of dnsmasq gives a disabled artifact and never fails. Errors name the network,
// option, relay, zone, host or record that cannot be written, among them any value holding
// a carriage return, line feed or NUL; there is never a partial artifact. Safe to call
// from any number of threads at once.
[[nodiscard]] std::expected<Artifact, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<Artifact, base::Error> RenderNormalized(
    const config::Config& normalized);
// The same for a configuration that config::NormalizeWithoutDomainLists gave: the DNS
// block and allow lists are read from `lists`, the document's own DNS section.
[[nodiscard]] std::expected<Artifact, base::Error> RenderNormalized(
    const config::Config& normalized, const config::DNSConfig& lists);

// The instance with id "default" and its paths, not yet rendered.
[[nodiscard]] Instance DefaultInstance();
// The instance of a VRF and its paths, not yet rendered: VRF blue, table 100 gives id
// "vrf-blue-100" and "/run/vantel-router/dnsmasq/vantel-dnsmasq-vrf-blue-100.conf".
[[nodiscard]] Instance VRFInstance(std::string_view vrf_name, int64_t table);

// The one encoding of dnsmasq tags and instance ids: ASCII letters, digits and '-' kept,
// '.' as "_x2e", '_' as "_x5f", any other character (an invalid UTF-8 byte as U+FFFD) as
// "_u" and at least four lower-case hex digits; "" gives "network". guest_wifi gives
// guest_x5fwifi, "ü" gives _u00fc.
[[nodiscard]] std::string DnsmasqTag(std::string_view text);

}  // namespace corvane::dnsmasq
