// Attribution of monitoring events to the local client behind them: by a known device's
// address, by a configured network, or through the NAT entry whose translated side the
// sensor saw.
#include <algorithm>

#include "base/text.h"
#include "config/config.h"
#include "router/service/devices/records.h"
#include "router/service/ids/membership.h"
#include "router/service/network/views.h"

namespace corvane::service {
namespace {

// The window of connection-tracking entries grows by four per event but stays between 500 and
// 1000: 10 events ask for 500, 200 for 800 and 400 for 1000.
constexpr int64_t kNSMConntrackPerEvent = 4;
constexpr int64_t kNSMConntrackMin = 500;
constexpr int64_t kNSMConntrackMax = 1000;

// The first label stays: an event that arrives with an attribution keeps it, even when the caller
// has just overwritten its client fields.
void SetAttribution(intrusion::NSMEvent& event, std::string_view attribution) {
  if (event.attribution.empty()) event.attribution = attribution;
}

// Tries the known devices by exact address text. On a miss it returns false with the event
// untouched, so the caller can go on to the next source; on a hit it replaces all five client
// fields, even with empty values.
bool FromDevice(intrusion::NSMEvent& event, const NSMAttributionSources& sources,
                std::string_view address, std::string_view attribution) {
  const std::string ip = base::Trimmed(address);
  if (ip.empty()) return false;
  auto found = sources.devices_by_ip.find(ip);
  if (found == sources.devices_by_ip.end()) return false;
  const Device& device = *found->second;
  event.client_ip = ip;
  event.client_mac = base::ToLower(base::TrimSpace(device.mac));
  event.client_hostname = base::Trimmed(device.hostname);
  event.client_subject = base::Trimmed(device.subject_id);
  event.client_network = base::Trimmed(device.network_id);
  SetAttribution(event, attribution);
  return true;
}

// The weaker match, for an address that no known device holds: it sets only the address and the
// network, and leaves the MAC, hostname and subject as the event had them.
bool FromNetwork(intrusion::NSMEvent& event, const NSMAttributionSources& sources,
                 std::string_view address, std::string_view attribution) {
  if (sources.cfg == nullptr) return false;
  const std::string ip = base::Trimmed(address);
  if (ip.empty()) return false;
  std::string network = NetworkIDForIP(ip, *sources.cfg);
  if (network.empty()) return false;
  event.client_ip = ip;
  event.client_network = std::move(network);
  SetAttribution(event, attribution);
  return true;
}

// A missing protocol on either side matches anything; otherwise "TCP" and "tcp" agree.
bool ProtocolMatches(const intrusion::NSMEvent& event, const conntrack::Entry& entry) {
  const std::string a = base::ToLower(base::TrimSpace(event.proto));
  const std::string b = base::ToLower(base::TrimSpace(entry.protocol));
  return a.empty() || b.empty() || a == b;
}

// Compared as text: two spellings of one IPv6 address do not match.
bool SameEndpoint(std::string_view a, std::string_view b) {
  const std::string_view left = base::TrimSpace(a);
  return !left.empty() && base::EqualFold(left, base::TrimSpace(b));
}

// A port of zero or below counts as unknown and matches any port.
bool PortMatches(int64_t a, int64_t b) { return a <= 0 || b <= 0 || a == b; }

// Stops at the first hit, so the order is the priority: source before destination, and device
// before network on each side. A source inside a configured network therefore wins over a
// destination that is a known device. Connection tracking is consulted only when neither address
// is local.
void Attribute(intrusion::NSMEvent& event, const NSMAttributionSources& sources) {
  if (FromDevice(event, sources, event.src_ip, "source_ip")) return;
  if (FromNetwork(event, sources, event.src_ip, "source_ip")) return;
  if (FromDevice(event, sources, event.dest_ip, "destination_ip")) return;
  if (FromNetwork(event, sources, event.dest_ip, "destination_ip")) return;
  if (const conntrack::Entry* entry = MatchNATedNSMConntrack(sources.conntrack, event)) {
    const std::string client = base::Trimmed(entry->original.source);
    if (!FromDevice(event, sources, client, "conntrack_nat")) {
      (void)FromNetwork(event, sources, client, "conntrack_nat");
    }
  }
}

}  // namespace

// Suppose client C reaches server S and is translated to W. The entry's original source is C,
// while its reply runs from S to W. The sensor saw W to S, so the event's source is compared with
// the reply's destination, and its destination with the reply's source. The first match wins. The
// pointer refers into `entries` and lasts only while that vector is unchanged.
const conntrack::Entry* MatchNATedNSMConntrack(const std::vector<conntrack::Entry>& entries,
                                               const intrusion::NSMEvent& event) {
  for (const conntrack::Entry& entry : entries) {
    if (!ProtocolMatches(event, entry)) continue;
    if (base::TrimSpace(entry.original.source).empty()) continue;
    if (!SameEndpoint(event.src_ip, entry.reply.destination) ||
        !SameEndpoint(event.dest_ip, entry.reply.source)) {
      continue;
    }
    if (!PortMatches(event.src_port, entry.reply.destination_port) ||
        !PortMatches(event.dest_port, entry.reply.source_port)) {
      continue;
    }
    return &entry;
  }
  return nullptr;
}

int64_t NSMConntrackLimit(size_t events) {
  // The count is capped before the multiplication, so the product is at most 4000 and cannot
  // overflow.
  const int64_t wanted = static_cast<int64_t>(std::min<size_t>(events, kNSMConntrackMax)) *
                         kNSMConntrackPerEvent;
  return std::clamp(wanted, kNSMConntrackMin, kNSMConntrackMax);
}

void AttributeNSMEvents(std::vector<intrusion::NSMEvent>& events,
                        const NSMAttributionSources& sources) {
  for (intrusion::NSMEvent& event : events) Attribute(event, sources);
}

}  // namespace corvane::service
