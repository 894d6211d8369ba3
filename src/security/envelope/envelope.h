// Security envelopes: one deduplicated, redacted and hashed record per security-relevant
// observation of the router, in one shape for every source. The records and their served
// JSON are here; building them is build.h's, turning them into world facts world_facts.h's.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::envelope {

inline constexpr std::string_view kEnvelopeVersion = "vantel-router-security-envelope-v0.1";
inline constexpr std::string_view kSystem = "vantel-router";
inline constexpr std::string_view kDomain = "routerworld";
inline constexpr std::string_view kGeneratedBy = "internal/security/envelope.Build";
inline constexpr std::string_view kDefaultPackage = "internal/security/envelope";
inline constexpr std::string_view kDefaultSourceKind = "derived";
inline constexpr std::string_view kTrainingSafe = "training_safe";
inline constexpr std::string_view kTrainingBlocked = "training_blocked";

// Where an observation came from; `id` is left out of the JSON when empty.
struct SourceReference {
  std::string system;
  std::string package;
  std::string kind;
  std::string id;

  bool operator==(const SourceReference&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("system", &SourceReference::system),
                      F("package", &SourceReference::package), F("kind", &SourceReference::kind),
                      F("id", &SourceReference::id, json::kOmitEmpty)};
  }
};

// Who produced an envelope; `router_sources` is always written, [] when empty.
struct Provenance {
  std::string origin;
  std::string generated_by;
  std::string envelope_version;
  std::vector<std::string> router_sources;

  bool operator==(const Provenance&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("origin", &Provenance::origin),
                      F("generated_by", &Provenance::generated_by),
                      F("envelope_version", &Provenance::envelope_version),
                      F("router_sources", &Provenance::router_sources)};
  }
};

// One envelope. After Build: `id` begins "secenv-", `timestamp` is in UTC, `features` are
// finite, `labels` hold only safe keys with values of at most 256 bytes (and always
// "domain", "event_family" and "envelope_version"), `redaction` is "training_safe" or
// "training_blocked", and `integrity_hash` is IntegrityHash of the final content.
struct Envelope {
  std::string id;
  std::string domain;
  std::string subject_id;
  std::string subject_type;
  base::Time timestamp;
  std::string event_family;
  SourceReference source_reference;
  std::string summary;
  std::map<std::string, double> features;
  std::map<std::string, std::string> labels;
  Provenance provenance;
  std::string redaction;
  std::string integrity_hash;

  bool operator==(const Envelope&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using E = Envelope;
    return std::tuple{F("id", &E::id),
                      F("domain", &E::domain),
                      F("subject_id", &E::subject_id),
                      F("subject_type", &E::subject_type),
                      F("timestamp", &E::timestamp),
                      F("event_family", &E::event_family),
                      F("source_reference", &E::source_reference),
                      F("summary", &E::summary),
                      F("features", &E::features),
                      F("labels", &E::labels),
                      F("provenance", &E::provenance),
                      F("redaction", &E::redaction),
                      F("integrity_hash", &E::integrity_hash)};
  }
};

// The compact JSON in which envelopes are served and stored: members in record order,
// map keys in byte order, numbers in their shortest round-trip form.
[[nodiscard]] std::string EncodeEnvelope(const Envelope& envelope);
// SHA-256 of EncodeEnvelope with `integrity_hash` written as "", in 64 lower-case hex
// digits (no "sha256:" prefix).
[[nodiscard]] std::string IntegrityHash(const Envelope& envelope);

}  // namespace corvane::envelope
