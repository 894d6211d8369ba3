// The QoS section: smart queue management, classes and rules.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// A plain aggregate whose id is the one member written without kOmitEmpty, so a class with only
// its id set is written as just that key. Because it can be initialised by position, moving a
// member changes the meaning of such initialisers as well as the order of comparison.
struct QoSClass {
  std::string id;
  std::string description;
  int64_t priority = 0;
  int64_t bandwidth_min_kbps = 0;
  int64_t bandwidth_max_kbps = 0;
  std::string dscp;

  // Compares the members one by one in declaration order. A member added later joins the
  // comparison by itself, but reaches the JSON only once JsonFields lists it too.
  bool operator==(const QoSClass&) const = default;
  // FieldMaker<D> depends on D, so the body is instantiated only where the field list is used, not
  // wherever the header is included.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Each entry pairs a key with a pointer to member, so the tuple holds no object's data and one
    // list serves every instance.
    return std::tuple{F("id", &QoSClass::id),
                      F("description", &QoSClass::description, json::kOmitEmpty),
                      F("priority", &QoSClass::priority, json::kOmitEmpty),
                      F("bandwidth_min_kbps", &QoSClass::bandwidth_min_kbps, json::kOmitEmpty),
                      F("bandwidth_max_kbps", &QoSClass::bandwidth_max_kbps, json::kOmitEmpty),
                      F("dscp", &QoSClass::dscp, json::kOmitEmpty)};
  }
};

struct QoSRule {
  std::string id;
  bool enabled = false;
  std::string description;
  std::string network_id;
  std::string device_id;
  std::string source;
  std::string destination;
  std::string protocol;
  std::vector<std::string> ports;
  // Refers to a class by its text id, not by pointer, so copying or reordering the lists cannot
  // leave it dangling; changing the id of a QoSClass means changing it here as well.
  std::string class_id;

  // The ports count in order: {"80", "443"} and {"443", "80"} make two otherwise identical rules
  // unequal.
  bool operator==(const QoSRule&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // enabled and class_id have no omit policy, so a disabled rule still states false and a rule
    // without a class still shows an empty class_id.
    return std::tuple{F("id", &QoSRule::id),
                      F("enabled", &QoSRule::enabled),
                      F("description", &QoSRule::description, json::kOmitEmpty),
                      F("network_id", &QoSRule::network_id, json::kOmitEmpty),
                      F("device_id", &QoSRule::device_id, json::kOmitEmpty),
                      F("source", &QoSRule::source, json::kOmitEmpty),
                      F("destination", &QoSRule::destination, json::kOmitEmpty),
                      F("protocol", &QoSRule::protocol, json::kOmitEmpty),
                      F("ports", &QoSRule::ports, json::kOmitEmpty),
                      F("class_id", &QoSRule::class_id)};
  }
};

struct SQMConfig {
  std::string id;
  bool enabled = false;
  std::string network_id;
  std::string interface;
  std::string algorithm;
  int64_t download_kbps = 0;
  int64_t upload_kbps = 0;
  std::string link_layer;
  int64_t overhead_bytes = 0;
  // Unlike enabled, the four switches from here on are written with kOmitEmpty, so a false one
  // leaves no key behind.
  bool ecn = false;
  bool nat_awareness = false;
  bool ack_filter = false;
  bool control_protect = false;

  bool operator==(const SQMConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &SQMConfig::id),
                      F("enabled", &SQMConfig::enabled),
                      F("network_id", &SQMConfig::network_id, json::kOmitEmpty),
                      F("interface", &SQMConfig::interface, json::kOmitEmpty),
                      F("algorithm", &SQMConfig::algorithm, json::kOmitEmpty),
                      F("download_kbps", &SQMConfig::download_kbps, json::kOmitEmpty),
                      F("upload_kbps", &SQMConfig::upload_kbps, json::kOmitEmpty),
                      F("link_layer", &SQMConfig::link_layer, json::kOmitEmpty),
                      F("overhead_bytes", &SQMConfig::overhead_bytes, json::kOmitEmpty),
                      F("ecn", &SQMConfig::ecn, json::kOmitEmpty),
                      F("nat_awareness", &SQMConfig::nat_awareness, json::kOmitEmpty),
                      F("ack_filter", &SQMConfig::ack_filter, json::kOmitEmpty),
                      F("control_protect", &SQMConfig::control_protect, json::kOmitEmpty)};
  }
};

struct QoSConfig {
  std::vector<SQMConfig> sqm;
  std::vector<QoSClass> classes;
  std::vector<QoSRule> rules;

  // Relies on the == of the three element types, which the vector comparison calls for each pair;
  // a new element type needs one too or this operator is deleted.
  bool operator==(const QoSConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // All three lists are omitted when empty, so a default QoSConfig adds no keys.
    return std::tuple{F("sqm", &QoSConfig::sqm, json::kOmitEmpty),
                      F("classes", &QoSConfig::classes, json::kOmitEmpty),
                      F("rules", &QoSConfig::rules, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
