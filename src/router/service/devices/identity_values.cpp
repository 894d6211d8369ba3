// The canonical values and keys of identity resolution, staleness, the observed identity
// id, the identity events, and the small text helpers other areas share.
#include <algorithm>
#include <string>

#include "base/netaddr/ip.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "config/network.h"
#include "config/normalize.h"
#include "router/service/devices/identity.h"
#include "router/service/ids/identifiers.h"

namespace corvane::service {
namespace {

// The two views point at string literals, which live as long as the program; the summary is built
// from the view's id and so must own its text.
struct EventKind {
  std::string_view kind;
  std::string_view severity;
  std::string summary;
};

// The order of the checks decides: a conflict outranks the rest, and eligibility outranks
// confirmation, so a view that is both eligible and confirmed is reported as trusted.
EventKind IdentityEventKind(const DeviceIdentityView& view) {
  if (view.conflicted) {
    return {"device.identity.conflict", logs::kSeverityWarning,
            "device identity " + view.id + " has conflicting evidence"};
  }
  if (view.policy_eligible) {
    return {"device.identity.trusted", logs::kSeverityInfo,
            "device identity " + view.id + " is trusted for policy"};
  }
  if (view.confirmed) {
    return {"device.identity.confirmed", logs::kSeverityInfo,
            "device identity " + view.id + " is confirmed"};
  }
  return {"device.identity.observed", logs::kSeverityInfo,
          "device identity " + view.id + " observed"};
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// FirstNonEmptyString as a view into the text it picks.
std::string_view FirstNonBlankView(std::initializer_list<std::string_view> texts) {
  // The result borrows from the caller's text and must not outlive it.
  for (std::string_view text : texts) {
    const std::string_view trimmed = base::TrimSpace(text);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

// The binding types in their normal form, which normalises to itself: evidence always
// carries one, so its values skip the general normalisation (a lower-cased copy).
bool IsNormalBindingType(std::string_view type) {
  // A type missing here, such as the alias "ip", merely takes the slower path. A type may be
  // listed only if normalising leaves it unchanged, or its values would be handled under the wrong
  // kind.
  return type == "mac" || type == "ipv4" || type == "ipv6" || type == "hostname" ||
         type == "client_id" || type == "static_lease";
}

}  // namespace

bool EvidenceIsStale(base::Time now, const DeviceIdentityEvidence& evidence) {
  // The last test also guards the dereference below: evidence without a last-seen time counts as
  // fresh.
  if (evidence.active || evidence.source == "static" || !evidence.last_seen) return false;
  return now.Sub(*evidence.last_seen) > kDeviceEvidenceStaleAfter;
}

std::string NormalizedEvidenceValue(std::string_view type, std::string_view value) {
  const std::string_view trimmed = base::TrimSpace(value);
  // Declared outside the branch because kind may point into it until the function returns.
  std::string normalized;
  std::string_view kind = type;
  if (!IsNormalBindingType(type)) {
    normalized = config::NormalizeDeviceIdentityBindingType(type);
    kind = normalized;
  }
  if (kind == "mac") {
    auto mac = netaddr::ParseMAC(trimmed);
    return mac ? netaddr::FormatMAC(*mac) : std::string();
  }
  if (kind == "ipv4" || kind == "ipv6") {
    auto addr = netaddr::ParseAddr(trimmed);
    return addr ? addr->String() : std::string();
  }
  // For example " .Laptop. " loses its spaces, then its outer dots, and becomes "laptop".
  if (kind == "hostname") return base::ToLower(base::TrimDots(trimmed));
  if (kind == "client_id") return base::ToLower(trimmed);
  return std::string(trimmed);
}

std::string IdentitySignalKey(std::string_view type, std::string_view network_id,
                              std::string_view value) {
  std::string key = config::NormalizeDeviceIdentityBindingType(type);
  // Both separators are written even when the network is empty, so "mac||<value>" for a binding on
  // no particular network stays distinct from "mac|lan|<value>".
  key += '|';
  key += base::TrimSpace(network_id);
  key += '|';
  key += NormalizedEvidenceValue(type, value);
  return key;
}

std::string NormalizedIdentityBindingKey(const config::DeviceIdentityBinding& binding) {
  // IdentitySignalKey would still return a key for an unusable value: two different MACs that do
  // not parse would both give "mac||" and look like claims on the same signal. The empty result
  // lets callers leave such bindings out.
  if (NormalizedEvidenceValue(binding.type, binding.value).empty()) return {};
  return IdentitySignalKey(binding.type, binding.network_id, binding.value);
}

std::string ObservedDeviceIdentityID(const Device& device) {
  // Built in place: one id per unclaimed device of a listing.
  const std::string network = SanitizeID(FirstNonBlankView({device.network_id, "network"}));
  // The MAC comes first, so the id survives a change of address; a device known by address alone
  // gets, for example, "observed-guest-10-20-0-9".
  const std::string key =
      SanitizeID(FirstNonBlankView({device.mac, device.ip, device.id, "device"}));
  constexpr std::string_view kPrefix = "observed-";
  std::string id;
  // The extra 1 is the hyphen between network and key.
  id.reserve(kPrefix.size() + network.size() + 1 + key.size());
  id.append(kPrefix).append(network).append("-").append(key);
  return id;
}

std::vector<std::string> UniqueStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    const std::string_view trimmed = base::TrimSpace(text);
    // Trimmed before comparison, so " b" and "b" count as duplicates.
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  // std::unique drops only neighbouring equals, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string FirstNonEmptyString(std::initializer_list<std::string_view> texts) {
  // Copies the picked text, so the result does not depend on the lifetime of the arguments.
  return std::string(FirstNonBlankView(texts));
}

std::vector<logs::Event> DeviceIdentityEvents(const std::vector<DeviceIdentityView>& views,
                                              base::Time now) {
  std::vector<logs::Event> events;
  for (const DeviceIdentityView& view : views) {
    if (!view.configured) continue;
    // Not const, so that its summary can be moved into the event below.
    EventKind kind = IdentityEventKind(view);
    // The id holds the identity and its state but no time: repeated calls give the same id until
    // the state changes.
    events.push_back({.id = "device-identity-" + view.id + "-" + view.state,
                      .at = now,
                      .source = "devices",
                      .kind = std::string(kind.kind),
                      .severity = std::string(kind.severity),
                      .summary = std::move(kind.summary),
                      .fields = {{"time_source", "identity_resolution"},
                                 {"identity_id", view.id},
                                 {"subject_id", view.subject_id},
                                 {"name", view.name},
                                 {"state", view.state},
                                 {"confidence", view.confidence},
                                 {"policy_eligible", BoolText(view.policy_eligible)},
                                 {"active", BoolText(view.active)},
                                 {"conflicted", BoolText(view.conflicted)},
                                 {"current_ips", base::JoinStrings(view.current_ips, ",")},
                                 {"network_ids", base::JoinStrings(view.network_ids, ",")}}});
  }
  return events;
}

}  // namespace corvane::service
