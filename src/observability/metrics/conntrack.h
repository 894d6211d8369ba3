// Report record of connection tracking, from a sample of the kernel's table.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::metrics {

// Entries per name. Lists of counters are sorted by count, largest first, and equal counts
// by name in ascending byte order.
struct MetricCounter {
  std::string name;
  int64_t count = 0;

  bool operator==(const MetricCounter&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("name", &MetricCounter::name), F("count", &MetricCounter::count)};
  }
};

// A sample of at most `sample_limit` entries. `status` is "ok", "warning" or "unavailable".
struct ConntrackMetrics {
  int64_t entries = 0;
  int64_t tcp = 0;
  int64_t udp = 0;
  int64_t icmp = 0;  // icmp and icmpv6
  int64_t established = 0;
  int64_t assured = 0;
  int64_t unreplied = 0;
  uint64_t packets = 0;  // both directions
  uint64_t bytes = 0;
  std::string status;
  std::string source;
  int64_t sample_limit = 0;
  bool sampled = false;  // the table held more entries than the sample
  int64_t parse_warnings = 0;
  int64_t table_count = 0;
  int64_t table_max = 0;
  double table_usage_percent = 0;
  std::vector<std::string> reasons;
  std::vector<MetricCounter> protocols;
  std::vector<MetricCounter> states;

  bool operator==(const ConntrackMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = ConntrackMetrics;
    return std::tuple{F("entries", &M::entries),
                      F("tcp", &M::tcp),
                      F("udp", &M::udp),
                      F("icmp", &M::icmp),
                      F("established", &M::established),
                      F("assured", &M::assured),
                      F("unreplied", &M::unreplied),
                      F("packets", &M::packets),
                      F("bytes", &M::bytes),
                      F("status", &M::status),
                      F("source", &M::source, kOmitEmpty),
                      F("sample_limit", &M::sample_limit),
                      F("sampled", &M::sampled),
                      F("parse_warnings", &M::parse_warnings, kOmitEmpty),
                      F("table_count", &M::table_count, kOmitEmpty),
                      F("table_max", &M::table_max, kOmitEmpty),
                      F("table_usage_percent", &M::table_usage_percent, kOmitEmpty),
                      F("reasons", &M::reasons, kOmitEmpty),
                      F("protocols", &M::protocols, kOmitEmpty),
                      F("states", &M::states, kOmitEmpty)};
  }
};

}  // namespace corvane::metrics
