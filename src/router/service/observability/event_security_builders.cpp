// The events of the router's security state and logs: DNS filtering and its feeds, DNS
// queries and the blocked ones, IP reputation, firewall findings and log lines, intrusion
// alerts with the gate's verdict, and network-security-monitoring events.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "config/dns_rules.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "firewall/analyze/report.h"
#include "firewall/nft/logs.h"
#include "ids/intrusion/records.h"
#include "router/service/audit/summaries.h"
#include "router/service/intrusion/gate.h"
#include "router/service/observability/event_builders.h"
#include "router/service/observability/event_stream.h"

namespace corvane::service {
namespace {

// Event fields are text, so booleans are spelled out; the literals have static lifetime and the
// pointer stays valid.
const char* Flag(bool value) { return value ? "true" : "false"; }

// Leaves the key out for an empty value, so a field that is present carries information. A key
// that already exists is overwritten.
void SetIfNotEmpty(std::map<std::string, std::string>& fields, std::string_view key,
                   const std::string& value) {
  if (!value.empty()) fields[std::string(key)] = value;
}

// Zero and negative numbers count as unset and leave no field, which keeps a port of 0 out of the
// event.
void SetIfPositive(std::map<std::string, std::string>& fields, std::string_view key,
                   int64_t value) {
  if (value > 0) fields[std::string(key)] = std::to_string(value);
}

// `values` in ascending order: four stable passes of 16 bits each.
std::vector<uint64_t> RadixSorted(std::vector<uint64_t> values) {
  std::vector<uint64_t> spare(values.size());
  std::vector<size_t> starts(size_t{1} << 16);
  for (int shift = 0; shift < 64; shift += 16) {
    // The counters are reused by all four passes and must start each one at zero.
    std::ranges::fill(starts, 0);
    for (uint64_t v : values) ++starts[(v >> shift) & 0xffff];
    size_t at = 0;
    // Turns counts into start offsets: exchange stores the running total and returns the old
    // count, which is then added. Counts of 2, 0, 3 become starts of 0, 2, 2, and the total ends
    // at 5.
    for (size_t& start : starts) at += std::exchange(start, at);
    // Walking front to back and advancing each start keeps values with equal digits in the order
    // of the pass before. Without that stability the lower digits sorted earlier would be lost.
    for (uint64_t v : values) spare[starts[(v >> shift) & 0xffff]++] = v;
    values.swap(spare);
  }
  return values;
}

// How many unique domains the lists hold once each entry is in normal form, blanks left
// out: the size config::UniqueSortedDomains would give their concatenation. Entries that
// are already normal are taken as views, the others normalised into `owned`. The domains
// are told apart by their hashes, and by their text only where hashes repeat.
size_t UniqueDomainCount(const std::vector<base::TextsRef>& lists) {
  std::vector<std::string_view> domains;
  // A deque, because emplace_back leaves its existing elements where they are. In a vector, growth
  // would move the strings and leave the views in `domains` dangling.
  std::deque<std::string> owned;
  for (const base::TextsRef& list : lists) {
    domains.reserve(domains.size() + list.size());
    for (std::string_view entry : list) {
      // No value means the entry isn't in normal form yet; only then is a string allocated for it.
      std::optional<std::string_view> domain = config::NormalizedDNSListDomainView(entry);
      if (!domain) domain = owned.emplace_back(config::NormalizeDNSListDomain(entry));
      if (!domain->empty()) domains.push_back(*domain);
    }
  }
  const std::hash<std::string_view> hash;
  std::vector<uint64_t> hashes;
  hashes.reserve(domains.size());
  // hashes[i] belongs to domains[i]. The last loop relies on that pairing, so the sort works on a
  // copy and leaves this vector in its order.
  for (std::string_view domain : domains) hashes.push_back(hash(domain));
  const std::vector<uint64_t> sorted = RadixSorted(hashes);
  size_t unique = 0;
  std::vector<uint64_t> repeated;  // sorted, each once
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Counts each distinct hash once and notes those seen again. Sorted hashes 3, 5, 5, 5, 9 give
    // a count of 3 and `repeated` = {5}; the third 5 is skipped because it is already at the back.
    if (i == 0 || sorted[i] != sorted[i - 1]) {
      ++unique;
    } else if (repeated.empty() || repeated.back() != sorted[i]) {
      repeated.push_back(sorted[i]);
    }
  }
  // Equal texts have equal hashes, so if no hash repeats, no domain does either and no text needs
  // comparing.
  if (repeated.empty()) return unique;
  // A repeated hash is a repeated domain or two domains that collide.
  std::unordered_map<uint64_t, std::unordered_set<std::string_view>> colliding;
  for (size_t i = 0; i < domains.size(); ++i) {
    // The binary search works because `repeated` was filled from the sorted hashes and is
    // ascending itself.
    if (std::ranges::binary_search(repeated, hashes[i])) colliding[hashes[i]].insert(domains[i]);
  }
  // Each repeated hash was already counted once above, so only the further texts are added. One
  // domain listed three times adds 0; two different domains sharing a hash add 1.
  for (const auto& [_, texts] : colliding) unique += texts.size() - 1;
  return unique;
}

}  // namespace

// Falls back to the unspecified IPv4 address, so the sinkhole field of the event is filled even
// when the configuration names no address.
std::string DNSSinkholeText(const config::Config& normal) {
  if (normal.dns.security.sinkhole_address.empty()) return "0.0.0.0";
  return normal.dns.security.sinkhole_address;
}

// Counts the blocked domains as a union over the sources that are switched on, while `builtin` is
// the plain size of the built-in list. With a and b blocked by hand and b and c built in, blocked
// is 3 and builtin is 2, so the parts need not add up to the whole. Allowed domains are counted
// whether or not filtering is on.
DNSFilteringCounts CountDNSFiltering(const config::Config& normal) {
  const auto& dns = normal.dns;
  const std::vector<std::string> builtin = config::DNSShieldBuiltinBlockedDomains(dns.shield);
  std::vector<base::TextsRef> blocked;
  if (dns.security.enabled) blocked.emplace_back(dns.security.blocked_domains);
  if (dns.shield.enabled) {
    blocked.emplace_back(builtin);
    blocked.emplace_back(dns.shield.managed_blocked_domains);
  }
  return DNSFilteringCounts{.blocked = UniqueDomainCount(blocked),
                            .allowed = UniqueDomainCount({dns.security.allowed_domains}),
                            .builtin = dns.shield.enabled ? builtin.size() : 0};
}

// Counts the domains anew on each call; the other overload spares that work when the counts are
// already at hand.
logs::Event DNSSecurityEvent(base::Time now, const config::Config& normal) {
  return DNSSecurityEvent(now, normal, CountDNSFiltering(normal));
}

// Describes the present state under one fixed id. The counts must come from the same
// configuration, or the summary would contradict the fields taken from `normal`. It doesn't check
// that filtering is on, so that is a precondition.
logs::Event DNSSecurityEvent(base::Time now, const config::Config& normal,
                             const DNSFilteringCounts& counts) {
  const auto& dns = normal.dns;
  const size_t blocked = counts.blocked;
  std::string summary = "DNS filtering enabled without blocked domains";
  // Zero blocked domains keeps the first summary and, below, raises the severity to warning, since
  // filtering that blocks nothing deserves notice.
  if (blocked > 0) {
    summary = std::string(dns.shield.enabled ? "DNS shield" : "DNS filtering") + " enabled for " +
              std::to_string(blocked) + " blocked domains";
  }
  return logs::Event{.id = "dns-security-filtering",
                     .at = now,
                     .source = "dns",
                     .kind = "dns.security.filtering.enabled",
                     .severity = blocked > 0 ? std::string(logs::kSeverityInfo)
                                             : std::string(logs::kSeverityWarning),
                     .summary = std::move(summary),
                     .fields = {{"time_source", std::string(kTimeSourceCurrentState)},
                                {"blocked_domains", std::to_string(blocked)},
                                {"allowed_domains", std::to_string(counts.allowed)},
                                {"shield_enabled", Flag(dns.shield.enabled)},
                                {"shield_builtin_domains", std::to_string(counts.builtin)},
                                {"shield_managed_domains",
                                 std::to_string(dns.shield.managed_blocked_domains.size())},
                                {"sinkhole", DNSSinkholeText(normal)}}};
}

// The URL wins over the path when both are set, and a URL of blanks counts as unset. The result is
// empty when neither has text.
std::string DNSShieldFeedSource(const config::DNSBlocklistFeed& feed) {
  std::string_view url = base::TrimSpace(feed.url);
  if (!url.empty()) return std::string(url);
  return std::string(base::TrimSpace(feed.path));
}

// Returns one event for each enabled feed, in configuration order, and nothing while the shield is
// off. A status whose feed is no longer configured, or is disabled, produces no event.
std::vector<logs::Event> DNSShieldFeedEvents(base::Time now, const config::Config& normal) {
  const auto& shield = normal.dns.shield;
  std::vector<logs::Event> out;
  if (!shield.enabled) return out;
  // Keys and pointers refer into `normal`, so the map must not outlive this call. If two statuses
  // carry the same feed id, the later one replaces the earlier.
  std::map<std::string_view, const config::DNSBlocklistFeedStatus*> statuses;
  for (const auto& status : shield.feed_statuses) statuses[status.feed_id] = &status;
  for (const config::DNSBlocklistFeed& feed : shield.feeds) {
    if (!feed.enabled) continue;
    const std::string source = DNSShieldFeedSource(feed);
    logs::Event event;
    event.id = "dns-shield-feed-" + feed.id;
    event.source = "dns";
    auto it = statuses.find(feed.id);
    // An enabled feed without a status is reported as pending at the current time, with a warning,
    // because none of its domains are known to have been loaded.
    if (it == statuses.end()) {
      event.kind = "dns.shield.feed.pending";
      event.severity = logs::kSeverityWarning;
      event.at = now;
      event.summary = "DNS shield feed " + feed.id + " has not refreshed yet";
      event.fields = {{"status", "pending"},
                      {"time_source", std::string(kTimeSourceCurrentState)},
                      {"feed_id", feed.id},
                      {"source", source}};
      out.push_back(std::move(event));
      continue;
    }
    const config::DNSBlocklistFeedStatus& status = *it->second;
    auto updated = base::ParseRFC3339(status.updated_at);
    // The time of the refresh is used if it parses. Otherwise the event is dated now, and
    // time_source changes with it so a reader can tell a recorded time from a substitute.
    event.at = updated ? *updated : now;
    std::string_view time_source = updated ? kTimeSourceFeedStatus : kTimeSourceCurrentState;
    // Only the exact text "error" selects the failure event; other statuses, an empty one
    // included, take the refreshed branch.
    if (status.status == "error") {
      event.kind = "dns.shield.feed.refresh_failed";
      event.severity = logs::kSeverityWarning;
      event.summary = "DNS shield feed " + feed.id + " refresh failed";
    } else {
      event.kind = "dns.shield.feed.refreshed";
      event.severity = logs::kSeverityInfo;
      event.summary = "DNS shield feed " + feed.id + " refreshed with " +
                      std::to_string(status.domains) + " domains";
    }
    // The source recorded with the status is preferred to the configured one, which serves as
    // fallback when the status has none.
    std::string_view status_source = base::TrimSpace(status.source);
    event.fields = {{"feed_id", feed.id},
                    {"source", status_source.empty() ? source : std::string(status_source)},
                    {"status", status.status},
                    {"domains", std::to_string(status.domains)},
                    {"error", status.error},
                    {"updated_at", status.updated_at},
                    {"time_source", std::string(time_source)}};
    out.push_back(std::move(event));
  }
  return out;
}

// Hashes the entry's content, so reading the same log line again gives the same id and the event
// can be recognised as already known. The prefix keeps the query event and the blocked event of
// one entry apart. Changing the parts or their order changes the ids of entries seen before.
std::string StableDNSQueryID(std::string_view prefix, const dnsmasq::QueryLogEntry& entry) {
  std::string bytes = base::FormatRFC3339Nano(entry.at);
  for (std::string_view part : {std::string_view(entry.client), std::string_view(entry.name),
                                std::string_view(entry.type), std::string_view(entry.raw_line)}) {
    // The separator keeps neighbouring parts from running together: client "a" with name "bc"
    // gives "a|bc", while "ab" with "c" gives "ab|c".
    bytes += '|';
    bytes += part;
  }
  return std::string(prefix) + "-" + Hex8(FNVHashBytes(bytes));
}

// Dated by the log entry rather than by the time of reading, so queries sort to where they
// happened.
logs::Event DNSQueryEvent(const dnsmasq::QueryLogEntry& entry) {
  return logs::Event{.id = StableDNSQueryID("dns-query", entry),
                     .at = entry.at,
                     .source = "dns",
                     .kind = "dns.query.observed",
                     .severity = std::string(logs::kSeverityInfo),
                     .summary = "DNS query for " + entry.name,
                     .fields = {{"client", entry.client},
                                {"name", entry.name},
                                {"type", entry.type},
                                {"action", entry.action},
                                {"raw_line", entry.raw_line}}};
}

// Doesn't compare the name with the block lists; the caller must have established the match. The
// sinkhole is passed in, so it needn't be worked out again for each entry.
logs::Event DNSBlockedQueryEvent(const dnsmasq::QueryLogEntry& entry, std::string_view sinkhole) {
  return logs::Event{.id = StableDNSQueryID("dns-security-blocked", entry),
                     .at = entry.at,
                     .source = "dns",
                     .kind = "dns.security.query.blocked",
                     .severity = std::string(logs::kSeverityWarning),
                     .summary = "DNS filtering matched " + entry.name,
                     .fields = {{"client", entry.client},
                                {"name", entry.name},
                                {"type", entry.type},
                                {"sinkhole", std::string(sinkhole)}}};
}

// The total is a plain sum of list sizes, so a source in both the manual and the managed list
// counts twice, unlike the blocked domains above. Two manual and three managed entries are
// reported as 5. With no sources at all the event becomes a warning.
logs::Event IPReputationEvent(base::Time now, const config::Config& normal) {
  const auto& rep = normal.security.ip_reputation;
  const size_t manual = rep.blocked_sources.size();
  const size_t managed = rep.managed_blocked_sources.size();
  const size_t total = manual + managed;
  return logs::Event{.id = "ip-reputation-filtering",
                     .at = now,
                     .source = "security",
                     .kind = "security.ip_reputation.filtering.enabled",
                     .severity = total > 0 ? std::string(logs::kSeverityInfo)
                                           : std::string(logs::kSeverityWarning),
                     .summary = total > 0
                                    ? "IP reputation filtering enabled for " +
                                          std::to_string(total) + " blocked sources"
                                    : "IP reputation filtering enabled without blocked sources",
                     .fields = {{"time_source", std::string(kTimeSourceCurrentState)},
                                {"blocked_sources", std::to_string(total)},
                                {"manual_blocked_sources", std::to_string(manual)},
                                {"managed_blocked_sources", std::to_string(managed)},
                                {"allowed_sources", std::to_string(rep.allowed_sources.size())}}};
}

// The id derives from the finding's own id, so the same finding keeps its event id from one
// analysis to the next. A severity other than "error" becomes a warning.
logs::Event FirewallFindingEvent(base::Time now, const analyze::Finding& finding) {
  logs::Event event{.id = "firewall-analysis-" + finding.id,
                    .at = now,
                    .source = "firewall",
                    .kind = finding.kind,
                    .severity = finding.severity == "error" ? std::string(logs::kSeverityError)
                                                            : std::string(logs::kSeverityWarning),
                    .summary = finding.summary,
                    .fields = {{"time_source", std::string(kTimeSourceCurrentState)},
                               {"finding_id", finding.id},
                               {"rule_id", finding.rule_id}}};
  SetIfNotEmpty(event.fields, "shadowed_by_id", finding.shadowed_by_id);
  // Copied last and by assignment, so a finding's own field replaces one of the same name set
  // above, such as rule_id.
  for (const auto& [key, value] : finding.fields) event.fields[key] = value;
  return event;
}

// Returns the first rule with that id, or null if the configuration has none, as can happen when a
// rule was removed after its line was logged. The pointer refers into `normal` and is valid only
// while its rules stay unchanged.
const config::FirewallRule* FirewallRuleByID(std::string_view rule_id,
                                             const config::Config& normal) {
  for (const config::FirewallRule& rule : normal.firewall.rules) {
    if (rule.id == rule_id) return &rule;
  }
  return nullptr;
}

std::string FirewallLogSummary(const config::FirewallRule* rule, const nft::LogEntry& entry) {
  const std::string label =
      rule != nullptr && !rule->description.empty() ? rule->description : entry.rule_id;
  std::string flow;
  if (!entry.source_ip.empty() && !entry.destination_ip.empty()) {
    flow = entry.source_ip + " -> " + entry.destination_ip;
  } else {
    // Takes whichever address is present; when both are missing the flow stays empty, and the tail
    // falls back to the protocol or to "traffic".
    flow = entry.source_ip.empty() ? entry.destination_ip : entry.source_ip;
  }
  const std::string protocol = base::ToUpper(entry.protocol);
  std::string tail;
  if (!protocol.empty() && !flow.empty()) {
    tail = protocol + " " + flow;
  } else if (!flow.empty()) {
    tail = flow;
  } else if (!protocol.empty()) {
    tail = protocol + " flow";
  } else {
    tail = "traffic";
  }
  return "firewall log " + label + " observed " + tail;
}

// Builds the id from the whole entry, with the time in UTC so that one instant is spelled one way.
// The raw line is included to separate entries whose parsed parts agree.
std::string StableFirewallLogID(const nft::LogEntry& entry) {
  std::string bytes = base::FormatRFC3339Nano(entry.at.UTC());
  bytes += '|';
  // Empty parts still add their separator, so the position of a value counts: port 80 as source
  // and port 80 as destination give different bytes.
  for (const std::string* part :
       {&entry.rule_id, &entry.in_interface, &entry.out_interface, &entry.source_ip,
        &entry.destination_ip, &entry.protocol, &entry.source_port, &entry.destination_port,
        &entry.icmp_type, &entry.icmp_code, &entry.raw_line}) {
    bytes += *part;
    bytes += '|';
  }
  return "firewall-log-" + Hex8(FNVHashBytes(bytes));
}

// The log entry supplies the flow and the matching rule supplies the verdict. If the rule isn't
// found, the event stays a plain observation at info severity.
logs::Event FirewallLogEvent(const nft::LogEntry& entry, const config::Config& normal) {
  const config::FirewallRule* rule = FirewallRuleByID(entry.rule_id, normal);
  logs::Event event{
      .id = StableFirewallLogID(entry),
      .at = entry.at,
      .source = "firewall",
      .kind = "firewall.flow.observed",
      .severity = std::string(logs::kSeverityInfo),
      .summary = FirewallLogSummary(rule, entry),
      .fields = {{"time_source", std::string(kTimeSourceKernelLog)}, {"rule_id", entry.rule_id}}};
  auto& f = event.fields;
  SetIfNotEmpty(f, "source_ip", entry.source_ip);
  SetIfNotEmpty(f, "destination_ip", entry.destination_ip);
  SetIfNotEmpty(f, "protocol", entry.protocol);
  SetIfNotEmpty(f, "source_port", entry.source_port);
  SetIfNotEmpty(f, "destination_port", entry.destination_port);
  SetIfNotEmpty(f, "in_interface", entry.in_interface);
  SetIfNotEmpty(f, "out_interface", entry.out_interface);
  SetIfNotEmpty(f, "icmp_type", entry.icmp_type);
  SetIfNotEmpty(f, "icmp_code", entry.icmp_code);
  if (rule != nullptr) {
    f["rule_action"] = rule->action;
    SetIfNotEmpty(f, "direction", rule->direction);
    SetIfNotEmpty(f, "interface", rule->interface);
    SetIfNotEmpty(f, "rule_description", rule->description);
    // Whether the flow was blocked is inferred from the rule's action in the configuration given
    // here, so the kind follows that configuration rather than anything in the log line.
    if (rule->action == "deny" || rule->action == "reject") {
      event.kind = "firewall.flow.blocked";
      event.severity = logs::kSeverityWarning;
    }
  }
  return event;
}

// Combines the alert with the gate's decision about it. The minimum severity and the response mode
// are only recorded as context and don't influence the event's severity.
logs::Event IntrusionAlertEvent(const intrusion::Alert& alert,
                                const IntrusionGateDecision& decision, int64_t minimum_severity,
                                std::string_view response_mode) {
  const bool block = decision.action == kIntrusionGateBlock;
  std::string severity(logs::kSeverityInfo);
  // Suricata ranks 1 as most severe. A blocked alert of severity 1 or 2 becomes an error and other
  // blocked ones a warning, while an alert that isn't blocked stays at info even with severity 1.
  if (block) {
    severity =
        alert.severity == 1 || alert.severity == 2 ? logs::kSeverityError : logs::kSeverityWarning;
  }
  std::array<char, 32> confidence{};
  // Fixes two decimals, so 0.9 is written as 0.90. The size passed in bounds the write and the
  // text is always terminated.
  std::snprintf(confidence.data(), confidence.size(), "%.2f", decision.confidence);
  logs::Event event{.id = alert.id,
                    .at = alert.timestamp,
                    .source = "intrusion",
                    .kind = "intrusion.alert",
                    .severity = std::move(severity),
                    .summary = NormalizeMutationReason(alert.signature),
                    .fields = {{"signature_id", std::to_string(alert.signature_id)},
                               {"suricata_severity", std::to_string(alert.severity)},
                               {"minimum_severity", std::to_string(minimum_severity)},
                               {"response_mode", std::string(response_mode)},
                               {"block", Flag(block)},
                               {"gate_action", decision.action},
                               {"gate_source", decision.source},
                               {"gate_category", decision.category},
                               {"gate_direction", decision.direction},
                               {"gate_reason", decision.reason},
                               {"gate_confidence", confidence.data()}}};
  // A signature that is empty after normalization would leave the event without a summary.
  if (event.summary.empty()) event.summary = "Intrusion detection alert";
  auto& f = event.fields;
  // The optional parts of the decision are tested first, so a decision without target, role,
  // expiry or lifetime simply lacks those fields.
  if (decision.target) f["gate_target"] = decision.target->String();
  SetIfNotEmpty(f, "gate_target_role", decision.target_role);
  if (decision.expires_at)
    f["gate_expires_at"] = base::FormatRFC3339Nano(decision.expires_at->UTC());
  // The cast drops fractions of a second. The test on the next line uses the uncut ttl, so a
  // positive lifetime below one second would be written as 0.
  const auto ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(decision.ttl).count();
  if (decision.ttl.count() > 0) f["gate_ttl_seconds"] = std::to_string(ttl_seconds);
  SetIfNotEmpty(f, "category", alert.category);
  SetIfNotEmpty(f, "action", alert.action);
  SetIfNotEmpty(f, "proto", alert.proto);
  SetIfNotEmpty(f, "src_ip", alert.src_ip);
  SetIfNotEmpty(f, "dest_ip", alert.dest_ip);
  SetIfPositive(f, "src_port", alert.src_port);
  SetIfPositive(f, "dest_port", alert.dest_port);
  return event;
}

// Prefers the event's own id and hashes its content only when that id is blank. Both forms share
// one prefix, and the same record gives the same id on each reading.
std::string StableIntrusionNSMID(const intrusion::NSMEvent& e) {
  std::string_view id = base::TrimSpace(e.id);
  if (!id.empty()) return "intrusion-nsm-" + std::string(id);
  std::string bytes;
  // The numbers and the time are turned into named strings first because the loop below takes
  // pointers, which need objects that live until it ends.
  const std::string src_port = std::to_string(e.src_port);
  const std::string dest_port = std::to_string(e.dest_port);
  const std::string at = base::FormatRFC3339Nano(e.timestamp.UTC());
  for (const std::string* part :
       {&at, &e.event_type, &e.proto, &e.app_proto, &e.src_ip, &src_port, &e.dest_ip, &dest_port,
        &e.dns_query, &e.http_host, &e.http_url, &e.tls_sni, &e.alert_signature}) {
    bytes += *part;
    bytes += '|';
  }
  return "intrusion-nsm-" + Hex8(FNVHashBytes(bytes));
}

// Picks the most telling detail available, in the order alert signature, DNS query, TLS server
// name, HTTP host. An event with both a signature and a DNS query is summarised by its signature;
// the order of the tests is what decides.
std::string IntrusionNSMSummary(const intrusion::NSMEvent& e) {
  if (!e.alert_signature.empty()) return "Suricata NSM alert " + e.alert_signature;
  if (!e.dns_query.empty()) return "Suricata NSM DNS query " + e.dns_query;
  if (!e.tls_sni.empty()) return "Suricata NSM TLS SNI " + e.tls_sni;
  if (!e.http_host.empty()) {
    std::string out = "Suricata NSM HTTP " + e.http_host;
    // The URL is appended only after a host; an event with a URL but no host goes on to the
    // general form.
    if (!e.http_url.empty()) out += " " + e.http_url;
    return out;
  }
  std::string label = NormalizeMutationReason(e.event_type);
  if (label.empty()) label = "event";
  if (e.dest_ip.empty()) return "Suricata NSM " + label;
  const std::string flow = e.src_ip.empty() ? e.dest_ip : e.src_ip + " -> " + e.dest_ip;
  return "Suricata NSM " + label + " " + flow;
}

// Even the highest alert severities, 1 and 2, give no more than a warning here, since this event
// records an observation and not a verdict. Other values, including 0, give info.
logs::Event IntrusionNSMEvent(const intrusion::NSMEvent& e) {
  logs::Event event{
      .id = StableIntrusionNSMID(e),
      .at = e.timestamp,
      .source = "intrusion",
      .kind = "intrusion.nsm.observed",
      .severity = e.alert_severity == 1 || e.alert_severity == 2
                      ? std::string(logs::kSeverityWarning)
                      : std::string(logs::kSeverityInfo),
      .summary = IntrusionNSMSummary(e),
      .fields = {{"time_source", std::string(kTimeSourceNSM)}, {"event_type", e.event_type}}};
  auto& f = event.fields;
  // Pairs each field name with a pointer into `e`, so empty texts are skipped without being
  // copied. A further text field needs only a line here.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"engine", &e.engine},
      {"interface", &e.interface},
      {"proto", &e.proto},
      {"app_proto", &e.app_proto},
      {"src_ip", &e.src_ip},
      {"dest_ip", &e.dest_ip},
      {"dns_query", &e.dns_query},
      {"dns_rrtype", &e.dns_rrtype},
      {"dns_rcode", &e.dns_rcode},
      {"http_host", &e.http_host},
      {"http_url", &e.http_url},
      {"http_method", &e.http_method},
      {"tls_sni", &e.tls_sni},
      {"tls_version", &e.tls_version},
      {"alert_signature", &e.alert_signature},
      {"client_ip", &e.client_ip},
      {"client_mac", &e.client_mac},
      {"client_hostname", &e.client_hostname},
      {"client_subject", &e.client_subject},
      {"client_network", &e.client_network},
      {"attribution", &e.attribution},
  };
  for (const auto& [key, value] : texts) SetIfNotEmpty(f, key, *value);
  // Ports, the HTTP status and the alert severity are numbers where 0 stands for absent, so they
  // go through the positive check.
  SetIfPositive(f, "src_port", e.src_port);
  SetIfPositive(f, "dest_port", e.dest_port);
  SetIfPositive(f, "http_status", e.http_status);
  SetIfPositive(f, "alert_severity", e.alert_severity);
  return event;
}

}  // namespace corvane::service
