/*
 * Checks the QoS section in three passes: classes, SQM policies, then rules. The class pass
 * returns the sets of usable class ids, and the rule pass resolves class references against them,
 * so it has to come first. Rules that name a device are also followed through the device's
 * bindings, and from there to DHCP static leases, to see whether traffic can be matched to it.
 * Findings go to one shared Result in call order, and no error stops the later checks.
 */
#include "router/validate/features/features_qos.h"

#include <algorithm>
#include <expected>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "router/validate/features/detail/feature_checks.h"
#include "router/validate/features/features.h"
#include "router/validate/names.h"
#include "router/validate/network/routing_selectors.h"
#include "router/validate/ports.h"

namespace corvane::validate {
namespace {

using detail::InRange;

// Surrounding blanks are trimmed before parsing, as ValidQoSAddressSignal does for addresses.
bool IsHardwareAddress(std::string_view text) {
  return netaddr::ParseMAC(base::TrimSpace(text)).has_value();
}

// The ids that passed the id chain, and those of them whose class carries a valid DSCP name.
struct ClassIds {
  // Serves twice: the id check uses it to find duplicates while classes are read, and CheckRule
  // then uses it to resolve class_id.
  IdSet valid;
  IdSet with_dscp;
};

void CheckClass(const std::string& path, const config::QoSClass& qos_class, Result& result) {
  // Zero stands for "not set" and passes, so the accepted values are 0 and 1 to 100.
  if (qos_class.priority != 0 && !InRange(qos_class.priority, 1, 100)) {
    result.AddErrorFragment(path, ".priority must be between 1 and 100");
  }
  const int64_t min = qos_class.bandwidth_min_kbps;
  const int64_t max = qos_class.bandwidth_max_kbps;
  if (min < 0 || max < 0) result.AddErrorFragment(path, ".bandwidth values must not be negative");
  // Compared only when both are positive, since a maximum of 0 sets no limit here. With min 5000,
  // max 0 passes and max 4000 fails; with min -1 and max 10 only the negative value is reported.
  if (min > 0 && max > 0 && max < min) {
    result.AddErrorFragment(path,
                            ".bandwidth_min_kbps must be less than or equal to bandwidth_max_kbps");
  }
  if (!qos_class.dscp.empty()) result.Check(path + ".dscp", ValidateDSCP(qos_class.dscp));
}

ClassIds CheckClasses(const std::vector<config::QoSClass>& classes, Result& result) {
  ClassIds ids;
  for (size_t i = 0; i < classes.size(); ++i) {
    const std::string path = IndexPath("qos.classes", i);
    detail::CheckElementID(path, classes[i].id, ".id duplicates another QoS class", ids.valid,
                           result);
    CheckClass(path, classes[i], result);
    // ValidateDSCP accepts empty text, so emptiness is tested separately; otherwise a class
    // without a DSCP name would count as having one.
    if (!classes[i].id.empty() && !classes[i].dscp.empty() &&
        ValidateDSCP(classes[i].dscp).has_value()) {
      ids.with_dscp.insert(classes[i].id);
    }
  }
  return ids;
}

void CheckSQMSelectors(const std::string& path, const config::SQMConfig& sqm,
                       const IdMap<std::string>& network_roles,
                       const IdMap<std::string>& interface_owners, Result& result) {
  // At least one selector is needed. When both are given, each is first checked alone and then
  // against the other.
  if (sqm.network_id.empty() && sqm.interface.empty()) {
    result.AddErrorFragment(path, " must set network_id or interface");
  }
  if (!sqm.network_id.empty()) {
    result.Check(path + ".network_id", ValidateWANNetwork(sqm.network_id, network_roles));
  }
  if (!sqm.interface.empty()) {
    result.Check(path + ".interface",
                 ValidateWANInterfaceSelector(sqm.interface, network_roles, interface_owners));
  }
  if (sqm.network_id.empty() || sqm.interface.empty()) return;
  // The selector may be an interface name, which maps to the network that owns it. For network_id
  // "wan" and interface "eth3" owned by "wan2", the owner differs and this reports it.
  if (auto owner = interface_owners.find(sqm.interface);
      owner != interface_owners.end() && owner->second != sqm.network_id) {
    result.AddErrorFragment(path, ".interface must belong to network_id when both are set");
  }
  // The selector may also be a network id. For network_id "wan", interface "wan" agrees, while
  // "wan2" is found with role "wan" but under another id and is reported.
  if (auto role = network_roles.find(sqm.interface);
      role != network_roles.end() && (role->second != "wan" || role->first != sqm.network_id)) {
    result.AddErrorFragment(
        path, ".interface must reference the same WAN network_id when using a network selector");
  }
}

void CheckSQM(const std::string& path, const config::SQMConfig& sqm,
              const IdMap<std::string>& network_roles, const IdMap<std::string>& interface_owners,
              Result& result) {
  CheckSQMSelectors(path, sqm, network_roles, interface_owners, result);
  // Unlike the optional words in rules, an empty algorithm or link_layer is an error;
  // normalisation has to fill them before this runs.
  result.Check(path + ".algorithm", OneOf(sqm.algorithm, {"cake", "fq_codel"}));
  if (sqm.download_kbps < 0 || sqm.upload_kbps < 0) {
    result.AddErrorFragment(path, ".download_kbps and upload_kbps must not be negative");
  }
  // Zero means "not given", which a disabled policy may leave so. A negative rate is not zero and
  // is reported by the test above even when the policy is disabled.
  if (sqm.enabled && (sqm.download_kbps == 0 || sqm.upload_kbps == 0)) {
    result.AddErrorFragment(path, ".download_kbps and upload_kbps are required when enabled");
  }
  result.Check(path + ".link_layer", OneOf(sqm.link_layer, {"none", "ethernet", "atm", "ptm"}));
  if (!InRange(sqm.overhead_bytes, -64, 256)) {
    result.AddErrorFragment(path, ".overhead_bytes must be between -64 and 256");
  }
}

void CheckRuleMatches(const std::string& path, const config::QoSRule& rule,
                      const IdMap<std::string>& network_roles, const IdSet& device_ids,
                      const config::Config& normalized, Result& result) {
  // A network of any role will do for a rule, whereas an SQM policy needs a WAN.
  if (!rule.network_id.empty() && !network_roles.contains(rule.network_id)) {
    result.AddErrorFragment(path, ".network_id must reference a configured network id");
  }
  if (!rule.device_id.empty() && !device_ids.contains(rule.device_id)) {
    result.AddErrorFragment(path, ".device_id must reference a configured device identity id");
  }
  // An unknown device has no bindings to find, so an enabled rule that names one gets this message
  // as well as the one above.
  if (!rule.device_id.empty() && rule.enabled &&
      !QoSDeviceHasClassifierSignal(rule.device_id, rule.network_id, normalized)) {
    result.AddErrorFragment(path,
                            ".device_id must have an IPv4, IPv6, MAC, or static-lease binding for "
                            "live classification");
  }
  if (!rule.source.empty()) result.Check(path + ".source", ValidateAddressSelector(rule.source));
  if (!rule.destination.empty()) {
    result.Check(path + ".destination", ValidateAddressSelector(rule.destination));
  }
  detail::CheckOptionalWord(path, ".protocol", rule.protocol,
                            {"all", "tcp", "udp", "tcp_udp", "icmp", "icmpv6"}, result);
  for (size_t k = 0; k < rule.ports.size(); ++k) {
    result.Check(IndexPath(path + ".ports", k), ValidatePortSelector(rule.ports[k]));
  }
  // Neither an empty protocol nor "all" is enough for ports. The comparison is exact, so it relies
  // on the lower-case words of the normalised copy.
  if (!rule.ports.empty() && rule.protocol != "tcp" && rule.protocol != "udp" &&
      rule.protocol != "tcp_udp") {
    result.AddErrorFragment(path, ".ports require protocol tcp, udp, or tcp_udp");
  }
}

void CheckRule(const std::string& path, const config::QoSRule& rule,
               const IdMap<std::string>& network_roles, const IdSet& device_ids,
               const ClassIds& classes, const config::Config& normalized, Result& result) {
  CheckRuleMatches(path, rule, network_roles, device_ids, normalized, result);
  if (rule.class_id.empty()) {
    result.AddErrorFragment(path, ".class_id is required");
  } else if (!classes.valid.contains(rule.class_id)) {
    result.AddErrorFragment(path, ".class_id must reference a configured QoS class");
  } else if (rule.enabled && !classes.with_dscp.contains(rule.class_id)) {
    result.AddErrorFragment(path, ".class_id must reference a QoS class with dscp when enabled");
  }
  // class_id is no match field and does not count. The protocol "all" does count, so a rule with
  // nothing else set passes.
  if (rule.enabled && rule.network_id.empty() && rule.device_id.empty() && rule.source.empty() &&
      rule.destination.empty() && rule.protocol.empty() && rule.ports.empty()) {
    result.AddErrorFragment(path, " must set at least one match selector when enabled");
  }
}

}  // namespace

void ValidateQoS(const IdMap<std::string>& network_roles,
                 const IdMap<std::string>& interface_owners, const IdSet& device_ids,
                 const config::Config& normalized, Result& result) {
  const config::QoSConfig& qos = normalized.qos;
  const ClassIds classes = CheckClasses(qos.classes, result);
  // Classes, policies and rules each have their own id set, so the same id may appear once in each
  // list.
  IdSet sqm_ids;
  for (size_t i = 0; i < qos.sqm.size(); ++i) {
    const std::string path = IndexPath("qos.sqm", i);
    detail::CheckElementID(path, qos.sqm[i].id, ".id duplicates another SQM policy", sqm_ids,
                           result);
    CheckSQM(path, qos.sqm[i], network_roles, interface_owners, result);
  }
  IdSet rule_ids;
  for (size_t i = 0; i < qos.rules.size(); ++i) {
    const std::string path = IndexPath("qos.rules", i);
    detail::CheckElementID(path, qos.rules[i].id, ".id duplicates another QoS rule", rule_ids,
                           result);
    CheckRule(path, qos.rules[i], network_roles, device_ids, classes, normalized, result);
  }
}

// Switching on the length first guarantees that the characters indexed in each case exist. "af43"
// has length 4, with '4' within 1 to 4 and '3' within 1 to 3, so it passes; "af44" fails on the
// last digit.
base::Status ValidateDSCP(std::string_view dscp) {
  auto digit_in = [](char c, char low, char high) { return c >= low && c <= high; };
  bool known = false;
  switch (dscp.size()) {
    case 0:
      known = true;
      break;
    case 2:
      known = dscp == "ef" || dscp == "le";
      break;
    case 3:
      known = dscp.starts_with("cs") && digit_in(dscp[2], '0', '7');
      break;
    case 4:
      known = dscp.starts_with("af") && digit_in(dscp[2], '1', '4') && digit_in(dscp[3], '1', '3');
      break;
    default:
      break;
  }
  if (known) return {};
  return std::unexpected(base::Error("must be a known DSCP name"));
}

bool QoSDeviceHasClassifierSignal(std::string_view device_id, std::string_view network_id,
                                  const config::Config& normalized) {
  for (const config::DeviceIdentity& device : normalized.devices) {
    if (device.id != device_id) continue;
    for (const config::DeviceIdentityBinding& binding : device.bindings) {
      // Skipped only when both sides name a network and the names differ; an empty one on either
      // side matches everything.
      if (!binding.network_id.empty() && !network_id.empty() && binding.network_id != network_id) {
        continue;
      }
      if (binding.type == "mac" && IsHardwareAddress(binding.value)) return true;
      // The family is not compared with the type, so an IPv4 address in an "ipv6" binding still
      // counts.
      if ((binding.type == "ipv4" || binding.type == "ipv6") &&
          ValidQoSAddressSignal(binding.value)) {
        return true;
      }
      // The lease search is given the rule's network, so a rule for "lan2" does not find a lease
      // that exists only under "lan".
      if (binding.type == "static_lease" &&
          QoSStaticLeaseHasClassifierSignal(binding.value, network_id, normalized)) {
        return true;
      }
    }
  }
  return false;
}

bool QoSStaticLeaseHasClassifierSignal(std::string_view lease_id, std::string_view network_id,
                                       const config::Config& normalized) {
  for (const config::NetworkConfig& network : normalized.networks) {
    if (!network_id.empty() && network.id != network_id) continue;
    for (const config::StaticLease& lease : network.dhcp.static_leases) {
      // The search goes on after a lease without a signal, as another network may hold a lease
      // with the same id. Either ip or mac is enough.
      if (lease.id != lease_id) continue;
      if (ValidQoSAddressSignal(lease.ip) || IsHardwareAddress(lease.mac)) return true;
    }
  }
  return false;
}

bool ValidQoSAddressSignal(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  return netaddr::ParseAddr(trimmed).has_value() || netaddr::ParsePrefix(trimmed).has_value();
}

}  // namespace corvane::validate
