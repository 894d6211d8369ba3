// The engine's own records that cross the intrusion boundary: alerts, network-security-
// monitoring events with their report, and the health of the engine process. Plain values
// passed by copy; times are UTC and serialise as RFC 3339 with up to nine fraction digits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::intrusion {

// One alert of the engine's event log (not a derived alert of the router).
struct Alert {
  std::string id;  // "suricata-" + FNV-1a of the raw log line, 8 lower-case hex digits
  base::Time timestamp;
  std::string engine;
  int64_t signature_id = 0;  // always written, also when 0
  std::string signature;
  std::string category;
  int64_t severity = 0;  // 1..10, 0 when unknown
  std::string action;
  std::string proto;
  std::string src_ip;
  int64_t src_port = 0;
  std::string dest_ip;
  int64_t dest_port = 0;

  bool operator==(const Alert&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &Alert::id),
                      F("timestamp", &Alert::timestamp),
                      F("engine", &Alert::engine, kOmitEmpty),
                      F("signature_id", &Alert::signature_id),
                      F("signature", &Alert::signature),
                      F("category", &Alert::category, kOmitEmpty),
                      F("severity", &Alert::severity, kOmitEmpty),
                      F("action", &Alert::action, kOmitEmpty),
                      F("proto", &Alert::proto, kOmitEmpty),
                      F("src_ip", &Alert::src_ip, kOmitEmpty),
                      F("src_port", &Alert::src_port, kOmitEmpty),
                      F("dest_ip", &Alert::dest_ip, kOmitEmpty),
                      F("dest_port", &Alert::dest_port, kOmitEmpty)};
  }
};

// One network-security-monitoring record. The reader fills the fields up to
// alert_severity; the service fills the client fields from its own records.
struct NSMEvent {
  std::string id;  // "nsm-" + the hash an alert of the same line would carry
  base::Time timestamp;
  std::string engine;
  std::string event_type;  // "dns", "tls", "flow", "http", "alert" or "anomaly"; always written
  std::string interface;
  std::string proto;
  std::string app_proto;
  std::string src_ip;
  int64_t src_port = 0;
  std::string dest_ip;
  int64_t dest_port = 0;
  std::string dns_query;
  std::string dns_rrtype;
  std::string dns_rcode;
  std::string http_host;
  std::string http_url;
  std::string http_method;
  int64_t http_status = 0;
  std::string tls_sni;
  std::string tls_version;
  std::string alert_signature;
  int64_t alert_severity = 0;
  std::string client_ip;
  std::string client_mac;
  std::string client_hostname;
  std::string client_subject;
  std::string client_network;
  std::string attribution;  // "source_ip", "destination_ip" or "conntrack_nat"

  bool operator==(const NSMEvent&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &NSMEvent::id),
                      F("timestamp", &NSMEvent::timestamp),
                      F("engine", &NSMEvent::engine, kOmitEmpty),
                      F("event_type", &NSMEvent::event_type),
                      F("interface", &NSMEvent::interface, kOmitEmpty),
                      F("proto", &NSMEvent::proto, kOmitEmpty),
                      F("app_proto", &NSMEvent::app_proto, kOmitEmpty),
                      F("src_ip", &NSMEvent::src_ip, kOmitEmpty),
                      F("src_port", &NSMEvent::src_port, kOmitEmpty),
                      F("dest_ip", &NSMEvent::dest_ip, kOmitEmpty),
                      F("dest_port", &NSMEvent::dest_port, kOmitEmpty),
                      F("dns_query", &NSMEvent::dns_query, kOmitEmpty),
                      F("dns_rrtype", &NSMEvent::dns_rrtype, kOmitEmpty),
                      F("dns_rcode", &NSMEvent::dns_rcode, kOmitEmpty),
                      F("http_host", &NSMEvent::http_host, kOmitEmpty),
                      F("http_url", &NSMEvent::http_url, kOmitEmpty),
                      F("http_method", &NSMEvent::http_method, kOmitEmpty),
                      F("http_status", &NSMEvent::http_status, kOmitEmpty),
                      F("tls_sni", &NSMEvent::tls_sni, kOmitEmpty),
                      F("tls_version", &NSMEvent::tls_version, kOmitEmpty),
                      F("alert_signature", &NSMEvent::alert_signature, kOmitEmpty),
                      F("alert_severity", &NSMEvent::alert_severity, kOmitEmpty),
                      F("client_ip", &NSMEvent::client_ip, kOmitEmpty),
                      F("client_mac", &NSMEvent::client_mac, kOmitEmpty),
                      F("client_hostname", &NSMEvent::client_hostname, kOmitEmpty),
                      F("client_subject", &NSMEvent::client_subject, kOmitEmpty),
                      F("client_network", &NSMEvent::client_network, kOmitEmpty),
                      F("attribution", &NSMEvent::attribution, kOmitEmpty)};
  }
};

// One entry of a top list.
struct NSMCount {
  std::string key;
  int64_t count = 0;

  bool operator==(const NSMCount&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("key", &NSMCount::key), F("count", &NSMCount::count)};
  }
};

// Counts over the events of one report. The map and the lists are written as {} and []
// when empty; since and until are left out when there were no events.
struct NSMSummary {
  int64_t total_events = 0;
  std::map<std::string, int64_t> event_types;  // written with its keys in byte order
  std::vector<NSMCount> top_dns_queries;       // at most 8 each
  std::vector<NSMCount> top_tls_sni;
  std::vector<NSMCount> top_destinations;  // an address, or address ":" port
  std::optional<base::Time> since;         // the oldest event
  std::optional<base::Time> until;         // the newest event

  bool operator==(const NSMSummary&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("total_events", &NSMSummary::total_events),
                      F("event_types", &NSMSummary::event_types),
                      F("top_dns_queries", &NSMSummary::top_dns_queries),
                      F("top_tls_sni", &NSMSummary::top_tls_sni),
                      F("top_destinations", &NSMSummary::top_destinations),
                      F("since", &NSMSummary::since, json::kOmitEmpty),
                      F("until", &NSMSummary::until, json::kOmitEmpty)};
  }
};

// A summary and its events, newest first; events written as [] when empty.
struct NSMReport {
  NSMSummary summary;
  std::vector<NSMEvent> events;

  bool operator==(const NSMReport&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("summary", &NSMReport::summary), F("events", &NSMReport::events)};
  }
};

// Health of the managed engine process; the service maps it to its own states.
struct ProcessStatus {
  int64_t pid = 0;  // 0 when there is none
  bool running = false;
  bool managed = false;  // the running process was proven to be the router's own
  std::string message;

  bool operator==(const ProcessStatus&) const = default;
};

}  // namespace corvane::intrusion
