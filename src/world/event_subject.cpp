// Subjects of facts made from events, by world kind.
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/text.h"
#include "base/time.h"
#include "world/detail/event_subject.h"
#include "world/detail/stable_id.h"
#include "world/event_kind.h"
#include "world/normalize.h"
#include "world/text.h"

namespace corvane::world {
namespace {

// The ways to build a subject. Several world kinds can share one, and kDefault serves the kinds
// that have no row in kRules, such as "world.router.event".
enum class Rule {
  kConfig,
  kDevice,
  kDeviceIdentity,
  kMeshPeer,
  kDNSQuery,
  kDNSDomain,
  kDNSFiltering,
  kShieldFeed,
  kDynamicDNS,
  kIPReputation,
  kRoutingPolicy,
  kFirewallRule,
  kFirewallFlow,
  kNatRule,
  kGateway,
  kWANNetwork,
  kWANPrivacy,
  kConntrack,
  kIDSAlert,
  kIDSEngine,
  kIntegrityRun,
  kDiagnostic,
  kRouterAlerts,
  kDefault,
};

struct KindRule {
  std::string_view world_kind;
  Rule rule;
};

// The keys must equal the strings event_kind.cpp returns, or the kind silently gets the default
// subject. The size must follow the rows: one too small does not compile, and one too large leaves
// rows with an empty kind and the first enumerator, kConfig.
constexpr std::array<KindRule, 53> kRules = {{
    {"world.config.applied", Rule::kConfig},
    {"world.config.apply_failed", Rule::kConfig},
    {"world.config.initialized", Rule::kConfig},
    {"world.config.reconciled", Rule::kConfig},
    {"world.config.reconcile_skipped", Rule::kConfig},
    {"world.config.snapshot.created", Rule::kConfig},
    {"world.config.snapshot.deleted", Rule::kConfig},
    {"world.config.rolled_back", Rule::kConfig},
    {"world.config.rollback_failed", Rule::kConfig},
    {"world.dhcp.lease.observed", Rule::kDevice},
    {"world.dhcp.lease.warning", Rule::kDevice},
    {"world.device.observed", Rule::kDevice},
    {"world.device.identity.trusted", Rule::kDeviceIdentity},
    {"world.device.identity.confirmed", Rule::kDeviceIdentity},
    {"world.device.identity.conflict", Rule::kDeviceIdentity},
    {"world.device.identity.observed", Rule::kDeviceIdentity},
    {"world.mesh.peer.observed", Rule::kMeshPeer},
    {"world.dns.query.observed", Rule::kDNSQuery},
    {"world.dns.domain.blocked", Rule::kDNSDomain},
    {"world.dns.policy.enabled", Rule::kDNSFiltering},
    {"world.dns.feed.refreshed", Rule::kShieldFeed},
    {"world.dns.feed.pending", Rule::kShieldFeed},
    {"world.feed.refresh_failed", Rule::kShieldFeed},
    {"world.dns.dynamic.refreshed", Rule::kDynamicDNS},
    {"world.security.ip_reputation.enabled", Rule::kIPReputation},
    {"world.routing.policy.configured", Rule::kRoutingPolicy},
    {"world.firewall.rule.shadowed", Rule::kFirewallRule},
    {"world.firewall.rule.conflict", Rule::kFirewallRule},
    {"world.firewall.flow.blocked", Rule::kFirewallFlow},
    {"world.firewall.flow.allowed_unusual", Rule::kFirewallFlow},
    {"world.firewall.flow.observed", Rule::kFirewallFlow},
    {"world.nat.bypass.observed", Rule::kNatRule},
    {"world.nat.reflection.observed", Rule::kNatRule},
    {"world.nat.nptv6.observed", Rule::kNatRule},
    {"world.nat.one_to_one.observed", Rule::kNatRule},
    {"world.nat.forward.observed", Rule::kNatRule},
    {"world.nat.outbound.observed", Rule::kNatRule},
    {"world.gateway.degraded", Rule::kGateway},
    {"world.gateway.healthy", Rule::kGateway},
    {"world.wan.load_balance.observed", Rule::kWANNetwork},
    {"world.wan.failover.observed", Rule::kWANNetwork},
    {"world.wan.health.degraded", Rule::kWANNetwork},
    {"world.wan.privacy.probe", Rule::kWANPrivacy},
    {"world.conntrack.state.observed", Rule::kConntrack},
    {"world.conntrack.unreplied.observed", Rule::kConntrack},
    {"world.ids.alert.observed", Rule::kIDSAlert},
    {"world.ids.status.observed", Rule::kIDSEngine},
    {"world.integrity.no_interference_detected", Rule::kIntegrityRun},
    {"world.integrity.local_policy_detected", Rule::kIntegrityRun},
    {"world.integrity.interference_suspected", Rule::kIntegrityRun},
    {"world.integrity.inconclusive", Rule::kIntegrityRun},
    {"world.diagnostic.completed", Rule::kDiagnostic},
    {"world.router.alert.observed", Rule::kRouterAlerts},
}};

// Looked up for every fact made from an event.
Rule RuleFor(std::string_view world_kind) {
  // Built once, on the first call. The language makes that initialisation safe between threads,
  // and the map is only read afterwards. Its keys view the literals of kRules, so they stay valid.
  static const std::unordered_map<std::string_view, Rule> rules = [] {
    std::unordered_map<std::string_view, Rule> out;
    for (const KindRule& r : kRules) out.emplace(r.world_kind, r.rule);
    return out;
  }();
  const auto it = rules.find(world_kind);
  return it == rules.end() ? Rule::kDefault : it->second;
}

// Reads one event for the length of one call. It holds a reference and a view, so neither the
// event nor the time text may go away before it does.
class Reader {
 public:
  // `at` is the event's time in RFC 3339 form when the caller holds it already, else empty.
  Reader(const logs::Event& event, std::string_view at) : event_(event), at_(at) {}

  // A missing field and an empty one look the same to the caller. Keys are matched exactly, so
  // "Name" is not found as "name".
  [[nodiscard]] std::string_view Field(std::string_view key) const {
    const auto it = event_.fields.find(std::string(key));
    return it == event_.fields.end() ? std::string_view() : std::string_view(it->second);
  }
  // FirstNonEmpty over the named fields, as a view into the event.
  [[nodiscard]] std::string_view FirstView(std::initializer_list<std::string_view> keys) const {
    // The order of the keys is their priority. A value of blanks only is passed over: with "mac"
    // blank and "hardware_address" set, the second is returned, trimmed.
    for (std::string_view key : keys) {
      const std::string_view v = base::TrimSpace(Field(key));
      if (!v.empty()) return v;
    }
    return {};
  }
  // An owned copy, for callers that join the value with other text or replace it with a fallback.
  [[nodiscard]] std::string First(std::initializer_list<std::string_view> keys) const {
    return std::string(FirstView(keys));
  }
  [[nodiscard]] const logs::Event& event() const { return event_; }
  // The event's time in RFC 3339 form, from the caller or formatted into `buffer`.
  [[nodiscard]] std::string_view At(std::string& buffer) const {
    // The result may point into the caller's buffer, which must then outlive it and stay
    // unchanged.
    if (!at_.empty()) return at_;
    // Converting to UTC first gives one instant the same text in any zone, and so the same stable
    // id.
    buffer = base::FormatRFC3339Nano(event_.at.UTC());
    return buffer;
  }

 private:
  const logs::Event& event_;
  std::string_view at_;
};

// The last resort of most rules: the interface the event names, else the one fixed subject
// "router:local".
Subject DefaultSubject(const Reader& r) {
  const std::string iface = r.First({"interface", "ifname"});
  if (!iface.empty()) return NewSubject("interface", iface, iface);
  return NewSubject("router", "local", "local router");
}

// The subject named by the first non-empty of `keys`, displayed as that value.
Subject Named(const Reader& r, std::string_view type,
              std::initializer_list<std::string_view> keys) {
  const std::string v = r.First(keys);
  // With none of the keys set, the type is dropped too: a mesh event holding only "ifname" becomes
  // an interface subject, not a mesh peer.
  if (v.empty()) return DefaultSubject(r);
  return NewSubject(type, v, v);
}

Subject DeviceSubject(const Reader& r) {
  std::string v = r.First({"mac", "hardware_address"});
  std::string prefix = "mac-";
  if (v.empty()) {
    v = r.First({"ip", "address", "client"});
    prefix = "ip-";
  }
  if (v.empty()) return DefaultSubject(r);
  return NewSubject("device", prefix + v, v);
}

Subject DeviceIdentitySubject(const Reader& r) {
  const std::string display = r.First({"name", "identity_id", "subject_id"});
  const std::string_view subject_id = base::TrimSpace(r.Field("subject_id"));
  // Such a value already is a whole subject id. NewSubject puts the type in front, as in
  // "router:local", and would double it, so the subject is built directly and normalised.
  if (subject_id.starts_with("device:")) {
    return NormalizeSubject(
        Subject{"device", std::string(subject_id), display, std::string(kWorldVersion)});
  }
  const std::string_view identity = base::TrimSpace(r.Field("identity_id"));
  if (!identity.empty()) return NewSubject("device", identity, display);
  // Reached when there is no identity_id and subject_id lacks the prefix. A name alone is only
  // good for display and does not identify the device.
  return DefaultSubject(r);
}

// NewSubject("dns_query", id, name) without its pass over the id: a stable id is already in
// id form. One is made for every DNS query the resolver logs.
Subject DNSQuerySubject(const Reader& r) {
  const std::string_view name = r.FirstView({"name", "domain", "query"});
  std::string at;
  constexpr std::string_view kType = "dns_query";
  constexpr std::string_view kPrefix = "dns-query";  // in id form already
  std::string id;
  // Room for the whole id in one allocation: 9 for the type, 1 for the colon, 9 for the prefix,
  // and 17 for a dash and 16 hex digits, 36 in all.
  id.reserve(kType.size() + 1 + kPrefix.size() + 17);
  id.append(kType).push_back(':');
  // The id covers client, name, query type and time, in that order, so the same query at another
  // moment is another subject. A missing field still takes its place as an empty part.
  detail::AppendStableID(
      id, kPrefix,
      {r.FirstView({"client", "client_ip", "ip"}), name, r.FirstView({"type", "qtype"}), r.At(at)});
  // Skipping NewSubject means the display has to be sanitised here.
  return Subject{std::string(kType), std::move(id), SanitizeText(name), std::string(kWorldVersion)};
}

Subject ShieldFeedSubject(const Reader& r) {
  std::string feed = r.First({"feed_id", "source"});
  if (feed.empty()) feed = "dns-shield-feed";
  // The display keeps the feed as the event wrote it, while the id uses its normalised form.
  return NewSubject("policy", "dns-shield-feed-" + NormalizeID(feed), "DNS shield feed " + feed);
}

Subject FirewallFlowSubject(const Reader& r) {
  const std::string a = r.First({"src", "source", "source_ip"});
  const std::string b = r.First({"dst", "destination", "destination_ip"});
  if (a.empty() && b.empty()) return DefaultSubject(r);
  std::string display = a + " -> " + b;
  // These calls take a set of characters, not a substring, so blanks, dashes and ">" are stripped
  // from both ends. If nothing else is left, both give npos and the display is empty.
  const size_t first = display.find_first_not_of(" ->");
  const size_t last = display.find_last_not_of(" ->");
  display = first == std::string::npos ? std::string() : display.substr(first, last - first + 1);
  return NewSubject("firewall_flow", a + "-to-" + b, display);
}

// Never falls back to the interface or router. The id is the first found of a rule field, the
// event's id, the counter kind and the event's kind.
Subject NatRuleSubject(const Reader& r) {
  const logs::Event& e = r.event();
  std::string rule = r.First({"rule_id", "id", "counter_id"});
  if (rule.empty()) rule = FirstNonEmpty({e.id});
  std::string counter = r.First({"counter_kind"});
  if (counter.empty()) counter = FirstNonEmpty({e.kind});
  const std::string id = rule.empty() ? counter : rule;
  return NewSubject("nat_rule", id, FirstNonEmpty({rule, counter, "nat rule"}));
}

Subject IDSAlertSubject(const Reader& r) {
  const std::string id = r.First({"alert_id", "signature_id", "id"});
  if (id.empty()) return DefaultSubject(r);
  // The signature text is for display only, so alerts with the same id share a subject id even if
  // their texts differ.
  return NewSubject("ids_alert", id, FirstNonEmpty({r.First({"signature", "summary"}), id}));
}

Subject IDSEngineSubject(const Reader& r) {
  const std::string engine = r.First({"engine", "name", "id"});
  // An engine event that names no engine is taken to be about Suricata, not about the router.
  if (engine.empty()) return NewSubject("ids_engine", "suricata", "Suricata");
  return NewSubject("ids_engine", engine, engine);
}

Subject IntegrityRunSubject(const Reader& r) {
  const logs::Event& e = r.event();
  const std::string host = r.First({"host", "target", "domain"});
  std::string verdict = r.First({"verdict"});
  if (verdict.empty()) verdict = FirstNonEmpty({e.kind});
  std::string id = r.First({"result_id"});
  // Without a result_id the host comes first, so runs against one host share a subject id. The
  // event's id and then the verdict serve only when no host is named.
  if (id.empty()) id = FirstNonEmpty({host, e.id, verdict});
  // The verdict defaults to the event's kind, so a run without either host or verdict is still
  // shown by its kind.
  std::string display = FirstNonEmpty({host + " " + verdict});
  if (display.empty()) display = "network integrity run";
  return NewSubject("integrity_run", id, display);
}

Subject DiagnosticSubject(const Reader& r) {
  const std::string named = r.First({"diagnostic", "name", "id"});
  if (!named.empty()) return NewSubject("diagnostic", named, named);
  const std::string& kind = r.event().kind;
  // The literal keeps the id from being empty when the event has no kind. The display gets no such
  // fallback.
  return NewSubject("diagnostic", FirstNonEmpty({kind, "diagnostic"}), kind);
}

}  // namespace

Subject SubjectFromLogEvent(const logs::Event& event) {
  // Works the kind out again from the event. A caller that already has it can use the overload
  // below and skip the rules.
  return SubjectFromLogEvent(event, KindFromLogEvent(event));
}

Subject SubjectFromLogEvent(const logs::Event& event, std::string_view world_kind) {
  // The empty time means it is formatted on demand, which only the DNS query rule needs.
  return detail::SubjectFromLogEvent(event, world_kind, {});
}

// When given, `at` must be the text Reader::At would produce for this event. It is hashed into the
// id of a DNS query, so another spelling of the same instant would give another subject.
Subject detail::SubjectFromLogEvent(const logs::Event& event, std::string_view world_kind,
                                    std::string_view at) {
  const Reader r(event, at);
  // There is no default label, so a compiler that checks switches over enums can point out a new
  // Rule without a case.
  switch (RuleFor(world_kind)) {
    case Rule::kConfig:
      // Like the other cases that pass only literals, this ignores the fields, so all
      // configuration events share one subject.
      return NewSubject("router", "config", "router config");
    case Rule::kDevice:
      return DeviceSubject(r);
    case Rule::kDeviceIdentity:
      return DeviceIdentitySubject(r);
    case Rule::kMeshPeer:
      return Named(r, "mesh_peer", {"peer_id", "peer", "mesh_peer", "node_id"});
    case Rule::kDNSQuery:
      return DNSQuerySubject(r);
    case Rule::kDNSDomain:
      return Named(r, "dns_domain", {"name", "domain", "query"});
    case Rule::kDNSFiltering:
      return NewSubject("policy", "dns-filtering", "DNS filtering");
    case Rule::kShieldFeed:
      return ShieldFeedSubject(r);
    case Rule::kDynamicDNS:
      return NewSubject("policy", "dynamic-dns", "dynamic DNS");
    case Rule::kIPReputation:
      return NewSubject("policy", "ip-reputation", "IP reputation");
    case Rule::kRoutingPolicy:
      return NewSubject("policy", "routing-policy", "routing policy");
    case Rule::kFirewallRule:
      return Named(r, "firewall_rule", {"rule_id", "id", "name"});
    case Rule::kFirewallFlow:
      return FirewallFlowSubject(r);
    case Rule::kNatRule:
      return NatRuleSubject(r);
    case Rule::kGateway:
      return Named(r, "gateway", {"gateway", "name", "interface"});
    case Rule::kWANNetwork:
      return Named(r, "wan_network", {"network_id", "network", "interface"});
    case Rule::kWANPrivacy:
      return Named(r, "wan_privacy_finding", {"finding_id", "id", "interface"});
    case Rule::kConntrack:
      return NewSubject("conntrack", "conntrack", "conntrack");
    case Rule::kIDSAlert:
      return IDSAlertSubject(r);
    case Rule::kIDSEngine:
      return IDSEngineSubject(r);
    case Rule::kIntegrityRun:
      return IntegrityRunSubject(r);
    case Rule::kDiagnostic:
      return DiagnosticSubject(r);
    case Rule::kRouterAlerts:
      return NewSubject("router", "alerts", "router alerts");
    case Rule::kDefault:
      break;
  }
  return DefaultSubject(r);
}

}  // namespace corvane::world
