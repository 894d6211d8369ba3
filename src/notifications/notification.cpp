/*
 * Turns the current alerts into a sorted list of notifications. An alert's sanitised source, kind
 * and id form its fingerprint, the key that joins it to the stored state with its occurrence,
 * times and read or dismissed marks. FromAlerts looks up that state, leaves out repeats, dismissed
 * alerts and those without a fingerprint, and builds the rest. Nothing is stored here: an alert
 * without a state gets a temporary one for the call. Fingerprints from callers go through the same
 * normalisation as computed ones, so the two can be compared.
 */
#include "notifications/notification.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/text.h"

namespace corvane::notifications {
namespace {

constexpr int kTextLimit = 256;
constexpr int kSummaryLimit = 512;
constexpr int kJoinedLimit = 512;
constexpr size_t kCutPrefix = kFingerprintLimit - 9;  // room for "-" and 8 hex digits

std::string Sanitize(std::string_view text, int limit) {
  return alerts::SanitizeAlertText(text, limit);
}

// 32-bit FNV-1a. Notification ids and shortened fingerprints contain its result, so a change here
// changes both. The cast keeps bytes from 0x80 up from being sign-extended where char is signed,
// and the product wraps modulo 2^32 by design.
uint32_t Fnv1a(std::string_view text) {
  uint32_t hash = 2166136261U;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619U;
  }
  return hash;
}

// Fills from the right, lowest four bits first, and keeps leading zeros: 0x2A gives "0000002a".
std::string Hex8(uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[value & 0xFU];
    value >>= 4;
  }
  return out;
}

std::string NormalizeFingerprint(std::string_view text) {
  std::string clean = Sanitize(text, kJoinedLimit);
  // A text never has more runes than bytes, so the byte length settles short texts without
  // counting.
  if (clean.size() <= kFingerprintLimit || base::CountRunes(clean) <= kFingerprintLimit) {
    return clean;
  }
  // The hash covers the whole cleaned text, so long fingerprints with the same beginning still
  // differ. Prefix, dash and 8 digits together stay within kFingerprintLimit, so normalising the
  // result again does not cut it again.
  std::string out = base::TruncateRunes(clean, kCutPrefix);
  out.push_back('-');
  out.append(Hex8(Fnv1a(clean)));
  return out;
}

// The occurrence is part of the id, so the same alert coming back under a higher occurrence is a
// new notification.
std::string NotificationID(std::string_view fingerprint, int64_t occurrence) {
  return "noti-" + Hex8(Fnv1a(fingerprint)) + "-" + std::to_string(occurrence);
}

std::string TitleWord(std::string_view source) {
  std::string word(base::TrimSpace(source));
  // A source of white space alone names nothing, like an empty one.
  if (word.empty()) return "Router alert";
  // Only an ASCII letter is raised, so a first character of several bytes stays intact: "storage"
  // gives "Storage alert".
  word[0] = static_cast<char>(base::IsAsciiLower(word[0]) ? word[0] - 'a' + 'A' : word[0]);
  return word + " alert";
}

// The table is matched exactly; any other source becomes its own title.
std::string TitleFor(std::string_view source) {
  static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
      {"dns", "DNS alert"},
      {"routing", "Routing issue"},
      {"firewall", "Firewall policy issue"},
      {"security", "Security alert"},
      {"services", "Service health issue"},
      {"intrusion", "Intrusion detection alert"},
  };
  for (const auto& [name, title] : kTitles) {
    if (source == name) return std::string(title);
  }
  return TitleWord(source);
}

// A missing key and an empty value look the same to the caller.
std::string FieldOf(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// "ip" or "ip:port"; empty without an address.
std::string Endpoint(const std::map<std::string, std::string>& fields, const std::string& ip_key,
                     const std::string& port_key) {
  std::string ip(base::TrimSpace(FieldOf(fields, ip_key)));
  if (ip.empty()) return {};
  const std::string port = FieldOf(fields, port_key);
  if (!port.empty()) ip.append(":").append(port);
  return ip;
}

// The non-blank texts, trimmed, joined by one blank.
std::string JoinNonEmpty(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    const std::string_view trimmed = base::TrimSpace(part);
    if (trimmed.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(trimmed);
  }
  return out;
}

std::string DetailFor(const alerts::Alert& alert) {
  if (alert.source != "intrusion") return alert.kind.empty() ? alert.source : alert.kind;
  const std::string origin = Endpoint(alert.fields, "src_ip", "src_port");
  const std::string target = Endpoint(alert.fields, "dest_ip", "dest_port");
  std::string flow = origin.empty() || target.empty() ? origin + target : origin + " -> " + target;
  // The string FieldOf returns lives until the end of this statement, long enough for the views in
  // the list; keeping the list for later would leave them dangling.
  return JoinNonEmpty({FieldOf(alert.fields, "proto"), flow});
}

// Any other word, and an empty severity, ranks lowest.
int SeverityRank(std::string_view severity) {
  const std::string s = base::ToLower(base::TrimSpace(severity));
  if (s == "error" || s == "failed" || s == "critical") return 3;
  if (s == "warn" || s == "warning" || s == "degraded") return 2;
  return 1;
}

std::optional<base::Time> UTC(const std::optional<base::Time>& t) {
  if (!t) return std::nullopt;
  return t->UTC();
}

// Identity and times come from the state, the texts from the alert. The title and detail are
// chosen by the raw source and sanitised afterwards.
Notification FromAlert(const alerts::Alert& alert, const NotificationState& state) {
  Notification n;
  n.id = NotificationID(state.fingerprint, state.occurrence);
  n.fingerprint = state.fingerprint;
  n.source = Sanitize(alert.source, kTextLimit);
  n.kind = Sanitize(alert.kind, kTextLimit);
  n.severity = Sanitize(alert.severity, kTextLimit);
  n.status = "active";
  n.title = Sanitize(TitleFor(alert.source), kTextLimit);
  n.summary = Sanitize(alert.summary, kSummaryLimit);
  n.detail = Sanitize(DetailFor(alert), kTextLimit);
  n.route = alert.source == "intrusion" || alert.kind == "intrusion.alert" ? "intrusion" : "health";
  n.tab = "alerts";
  n.alert_id = Sanitize(alert.id, kTextLimit);
  n.event_id = Sanitize(alert.event_id, kTextLimit);
  n.first_seen = state.first_seen.UTC();
  n.last_seen = state.last_seen.UTC();
  n.read_at = UTC(state.read_at);
  n.fields = alerts::SanitizeAlertFields(alert.fields);
  return n;
}

// Unread comes before read whatever the severity, so an unread "info" stands above a read
// "critical". Then the higher severity goes first, then the later last_seen. The id settles ties,
// so the order does not hang on that of the alerts.
void SortNotifications(std::vector<Notification>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Notification& a, const Notification& b) {
    if (a.read_at.has_value() != b.read_at.has_value()) return !a.read_at.has_value();
    const int ra = SeverityRank(a.severity);
    const int rb = SeverityRank(b.severity);
    if (ra != rb) return ra > rb;
    if (!a.last_seen.Equal(b.last_seen)) return b.last_seen.Before(a.last_seen);
    return a.id < b.id;
  });
}

}  // namespace

std::string Fingerprint(const alerts::Alert& alert) {
  const std::string source = Sanitize(alert.source, kTextLimit);
  const std::string kind = Sanitize(alert.kind, kTextLimit);
  const std::string id = Sanitize(alert.id, kTextLimit);
  // Without this check, all alerts with nothing to identify them would share the key "||". One
  // part is enough: source "dns" and id "7" give "dns||7".
  if (source.empty() && kind.empty() && id.empty()) return {};
  return NormalizeFingerprint(source + "|" + kind + "|" + id);
}

std::vector<std::string> Fingerprints(const std::vector<alerts::Alert>& alerts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const alerts::Alert& alert : alerts) {
    std::string fp = Fingerprint(alert);
    // insert copies the string into the set, so moving it into the result afterwards is fine. The
    // first appearance sets the order.
    if (fp.empty() || !seen.insert(fp).second) continue;
    out.push_back(std::move(fp));
  }
  return out;
}

std::vector<std::string> NormalizeFingerprints(const std::vector<std::string>& fingerprints) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : fingerprints) {
    std::string fp = NormalizeFingerprint(raw);
    if (fp.empty() || !seen.insert(fp).second) continue;
    out.push_back(std::move(fp));
  }
  return out;
}

std::vector<Notification> FromAlerts(const std::vector<alerts::Alert>& alerts, const States& states,
                                     base::Time now) {
  std::vector<Notification> out;
  std::unordered_set<std::string> seen;
  for (const alerts::Alert& alert : alerts) {
    std::string fp = Fingerprint(alert);
    // Of several alerts with one fingerprint the first supplies the texts.
    if (fp.empty() || !seen.insert(fp).second) continue;
    const auto it = states.find(fp);
    NotificationState fresh;
    if (it == states.end()) {
      fresh.fingerprint = fp;
      fresh.first_seen = now;
      fresh.last_seen = now;
      fresh.active = true;
      fresh.occurrence = 1;
    }
    // Binds to the stored state or to `fresh` without a copy, which is why `fresh` is declared
    // outside the if.
    const NotificationState& state = it == states.end() ? fresh : it->second;
    if (state.dismissed_at.has_value()) continue;
    out.push_back(FromAlert(alert, state));
  }
  SortNotifications(out);
  return out;
}

}  // namespace corvane::notifications
