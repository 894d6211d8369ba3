/*
 * Turns a router configuration into the avahi-daemon text for reflecting mDNS between trusted
 * networks, without touching any file. Interface names are checked and gathered into sorted sets:
 * the reflected ones by selector or, with no selectors, from the trusted networks, and the WAN
 * ones for the deny line. RenderNormalized sets both into a fixed text and marks the artifact
 * enabled only once that has succeeded. Render does the same on a normalised copy, and Summary
 * describes the finished artifact.
 */
#include "dhcpdns/mdns/render.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/line_value.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"

namespace corvane::mdns {
namespace {

// The role must match exactly. Any other role counts as untrusted, so a selector that names a WAN
// finds nothing.
bool Trusted(const config::NetworkConfig& network) {
  return network.interface.role == "lan" || network.interface.role == "opt";
}

// The first trusted network whose id or interface name is `selector`; null when none (the
// selector is then ignored).
const config::NetworkConfig* TrustedNetworkForSelector(std::string_view selector,
                                                       const config::Config& config) {
  selector = base::TrimSpace(selector);
  // Without this, a blank selector would match a trusted network whose interface name is empty.
  if (selector.empty()) return nullptr;
  for (const config::NetworkConfig& network : config.networks) {
    if (Trusted(network) && (network.id == selector || network.interface.name == selector)) {
      return &network;
    }
  }
  return nullptr;
}

// avahi-daemon reads one setting per line.
base::Status AddInterface(const config::NetworkConfig& network, std::set<std::string>& names) {
  // A network without an interface name is passed over without an error and adds nothing towards
  // the minimum of two.
  if (network.interface.name.empty()) return {};
  if (auto ok = base::CheckLineValue(base::Sprintf("network %s interface name", network.id),
                                     network.interface.name);
      !ok) {
    return ok;
  }
  // The set folds duplicates: selectors "lan" and "br-lan" that lead to the same network give one
  // name.
  names.insert(network.interface.name);
  return {};
}

std::expected<std::set<std::string>, base::Error> ReflectorInterfaces(
    const config::Config& config) {
  std::set<std::string> names;
  const std::vector<std::string>& selectors = config.dns.mdns.interfaces;
  for (const std::string& selector : selectors) {
    const config::NetworkConfig* network = TrustedNetworkForSelector(selector, config);
    if (network == nullptr) continue;
    if (auto ok = AddInterface(*network, names); !ok) return std::unexpected(ok.error());
  }
  // The test is on the selectors, not on the names found. Selectors that all miss give an empty
  // set, which the caller refuses, and do not widen the choice to every trusted network.
  if (!selectors.empty()) return names;
  for (const config::NetworkConfig& network : config.networks) {
    if (!Trusted(network)) continue;
    if (auto ok = AddInterface(network, names); !ok) return std::unexpected(ok.error());
  }
  return names;
}

std::expected<std::set<std::string>, base::Error> WANInterfaces(const config::Config& config) {
  std::set<std::string> names;
  for (const config::NetworkConfig& network : config.networks) {
    if (network.interface.role != "wan") continue;
    if (auto ok = AddInterface(network, names); !ok) return std::unexpected(ok.error());
  }
  return names;
}

std::string Join(const std::set<std::string>& names, std::string_view separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

}  // namespace

std::expected<MDNSArtifact, base::Error> Render(const config::Config& input) {
  return RenderNormalized(config::Normalize(input));
}

std::expected<MDNSArtifact, base::Error> RenderNormalized(const config::Config& config) {
  MDNSArtifact artifact;
  artifact.config_path = std::string(kConfigPath);
  // This comes before any look at the networks, so a disabled reflector cannot fail on a bad
  // interface name or on too few networks. The artifact still carries its path.
  if (!config.dns.mdns.enabled || !config.dns.mdns.reflector) return artifact;
  auto reflected = ReflectorInterfaces(config);
  if (!reflected) return std::unexpected(reflected.error());
  // Counted after duplicates are folded, so two selectors for one interface are not enough.
  if (reflected->size() < 2) {
    return std::unexpected(
        base::Error("mDNS reflector requires at least two trusted LAN/OPT interfaces"));
  }
  auto wans = WANInterfaces(config);
  if (!wans) return std::unexpected(wans.error());

  std::string& text = artifact.config;
  // The first line holds kManagedMarker. Without it ValidateConfigText refuses the text, and the
  // manager would not know the installed file as its own when disabling. The sections and keys
  // below must stay in step with that check.
  text =
      "# Managed by Vantel router. Manual edits will be overwritten.\n"
      "[server]\n"
      "use-ipv4=yes\n"
      "use-ipv6=yes\n"
      "allow-interfaces=" +
      Join(*reflected, ",") +
      "\n"
      "check-response-ttl=yes\n"
      "use-iff-running=yes\n";
  // Left out when there is no WAN, because the schema wants at least one name in deny-interfaces.
  if (!wans->empty()) text += "deny-interfaces=" + Join(*wans, ",") + "\n";
  text +=
      "\n"
      "[wide-area]\n"
      "enable-wide-area=no\n"
      "\n"
      "[publish]\n"
      "disable-publishing=yes\n"
      "disable-user-service-publishing=yes\n"
      "\n"
      "[reflector]\n"
      "enable-reflector=yes\n"
      "reflect-ipv=no\n"
      "\n"
      "[rlimits]\n"
      "rlimit-core=0\n"
      "rlimit-data=4194304\n"
      "rlimit-fsize=0\n"
      "rlimit-nofile=768\n"
      "rlimit-stack=4194304\n"
      "rlimit-nproc=3\n";
  artifact.enabled = true;
  // Copied from the set, so the list is sorted and has the same order as the allow-interfaces
  // line.
  artifact.interfaces.assign(reflected->begin(), reflected->end());
  return artifact;
}

std::string Summary(const MDNSArtifact& artifact) {
  if (!artifact.enabled) return "stop managed mDNS reflector";
  std::string names;
  for (const std::string& name : artifact.interfaces) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return base::Sprintf("apply mDNS reflector on %s", names);
}

}  // namespace corvane::mdns
