// The records that the store's account, observation and history operations exchange. Each
// field list gives the record's JSON; secrets and their hashes are never part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"
#include "integrity/integrity.h"
#include "notifications/state.h"
#include "security/envelope/envelope.h"
#include "world/fact.h"

namespace corvane::store {

// One persisted intrusion-protection block; one per (set name, element).
struct ProtectionBlockRecord {
  std::string set_name;    // required; cleaned to 64 characters
  std::string element;     // required; cleaned to 128
  std::string source_ref;  // cleaned to 256
  std::string reason;      // cleaned to 512
  base::Time created_at;   // zero: the time of the call; never changes once stored
  base::Time expires_at;   // required
  base::Time updated_at;   // zero: the time of the call

  bool operator==(const ProtectionBlockRecord&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = ProtectionBlockRecord;
    return std::tuple{F("set_name", &R::set_name),
                      F("element", &R::element),
                      F("source_ref", &R::source_ref, json::kOmitEmpty),
                      F("reason", &R::reason, json::kOmitEmpty),
                      F("created_at", &R::created_at),
                      F("expires_at", &R::expires_at),
                      F("updated_at", &R::updated_at)};
  }
};

// One local user. The password hash is the accounts service's text, never in the JSON.
struct UserRecord {
  std::string username;  // matched exactly, case kept
  std::string display_name;
  std::string role;
  bool enabled = false;
  std::string password_hash;
  bool must_change_password = false;
  base::Time created_at;
  base::Time updated_at;
  std::optional<base::Time> last_login_at;
  std::optional<base::Time> last_password_change_at;
  int64_t failed_login_count = 0;
  std::optional<base::Time> last_failed_login_at;
  std::optional<base::Time> locked_until;

  bool operator==(const UserRecord&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = UserRecord;
    return std::tuple{F("username", &R::username),
                      F("display_name", &R::display_name, kOmitEmpty),
                      F("role", &R::role),
                      F("enabled", &R::enabled),
                      F("must_change_password", &R::must_change_password),
                      F("created_at", &R::created_at),
                      F("updated_at", &R::updated_at),
                      F("last_login_at", &R::last_login_at, kOmitEmpty),
                      F("last_password_change_at", &R::last_password_change_at, kOmitEmpty),
                      F("failed_login_count", &R::failed_login_count, kOmitEmpty),
                      F("last_failed_login_at", &R::last_failed_login_at, kOmitEmpty),
                      F("locked_until", &R::locked_until, kOmitEmpty)};
  }
};

// One user's TOTP enrolment. The secret is handed out in the clear but stored sealed; the
// JSON carries neither the secret nor the counter.
struct UserMFARecord {
  std::string username;  // trimmed and lower-cased by every operation
  std::string totp_secret;
  bool totp_enabled = false;
  base::Time created_at;
  base::Time updated_at;
  std::optional<base::Time> last_used_at;
  int64_t last_counter = 0;  // time step of the last accepted code

  bool operator==(const UserMFARecord&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = UserMFARecord;
    return std::tuple{F("username", &R::username), F("totp_enabled", &R::totp_enabled),
                      F("created_at", &R::created_at), F("updated_at", &R::updated_at),
                      F("last_used_at", &R::last_used_at, json::kOmitEmpty)};
  }
};

// One login session. Only hashes and digests of its secrets are kept, none in the JSON.
struct AuthSessionRecord {
  std::string id;
  std::string token_hash;  // unique
  std::string username;
  std::string role;
  std::string source;
  bool must_change_password = false;
  std::string password_hash_digest;
  std::string write_intent_hash;
  base::Time created_at;
  base::Time last_seen_at;
  base::Time expires_at;
  std::optional<base::Time> revoked_at;  // once stored, never cleared by an upsert

  bool operator==(const AuthSessionRecord&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = AuthSessionRecord;
    return std::tuple{F("id", &R::id),
                      F("username", &R::username),
                      F("role", &R::role),
                      F("source", &R::source),
                      F("must_change_password", &R::must_change_password, kOmitEmpty),
                      F("created_at", &R::created_at),
                      F("last_seen_at", &R::last_seen_at),
                      F("expires_at", &R::expires_at),
                      F("revoked_at", &R::revoked_at, kOmitEmpty)};
  }
};

// One API token; the secret is never stored, its hash never in the JSON.
struct APITokenRecord {
  std::string id;
  std::string name;
  std::string role;
  bool enabled = false;
  std::string token_hash;
  std::string prefix;  // unique; the public lookup part of the token
  std::vector<std::string> scopes;
  base::Time created_at;
  base::Time updated_at;
  std::optional<base::Time> last_used_at;
  std::optional<base::Time> expires_at;  // absent: never expires

  bool operator==(const APITokenRecord&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = APITokenRecord;
    return std::tuple{F("id", &R::id),
                      F("name", &R::name),
                      F("role", &R::role),
                      F("enabled", &R::enabled),
                      F("prefix", &R::prefix),
                      F("scopes", &R::scopes, kOmitEmpty),
                      F("created_at", &R::created_at),
                      F("updated_at", &R::updated_at),
                      F("last_used_at", &R::last_used_at, kOmitEmpty),
                      F("expires_at", &R::expires_at, kOmitEmpty)};
  }
};

// The stored state of one notification fingerprint, the notifications' own record.
using notifications::NotificationState;

// One device seen on the router's networks, by hardware address.
struct DeviceObservation {
  std::string mac;  // stored lower-case, ':'-separated
  std::string ip;   // stored in canonical form
  std::string hostname;
  std::string source;  // "dhcp" when empty
  base::Time first_seen;
  base::Time last_seen;

  bool operator==(const DeviceObservation&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = DeviceObservation;
    return std::tuple{F("mac", &R::mac),
                      F("ip", &R::ip),
                      F("hostname", &R::hostname, json::kOmitEmpty),
                      F("source", &R::source),
                      F("first_seen", &R::first_seen),
                      F("last_seen", &R::last_seen)};
  }
};

// One stored network integrity run: summary columns and the whole cleaned result.
struct NetworkIntegrityRecord {
  std::string id;
  base::Time created_at;
  std::string target;
  std::string host;
  std::string verdict;
  std::string confidence;
  std::string summary;
  integrity::Result result;

  bool operator==(const NetworkIntegrityRecord&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = NetworkIntegrityRecord;
    return std::tuple{F("id", &R::id),           F("created_at", &R::created_at),
                      F("target", &R::target),   F("host", &R::host),
                      F("verdict", &R::verdict), F("confidence", &R::confidence),
                      F("summary", &R::summary), F("result", &R::result)};
  }
};

// One hashed picture of the router's world: facts, the envelopes they came from, counts.
// NormalizeWorldSnapshot (world_snapshot.h) gives its canonical form.
struct WorldSnapshot {
  std::string id;
  base::Time generated_at;
  std::string world_version;
  int64_t source_event_count = 0;
  int64_t source_envelope_count = 0;
  int64_t omitted_not_training_safe = 0;
  int64_t fact_count = 0;
  std::vector<world::Fact> facts;
  std::vector<envelope::Envelope> envelopes;
  std::string integrity_hash;

  bool operator==(const WorldSnapshot&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = WorldSnapshot;
    return std::tuple{F("id", &R::id),
                      F("generated_at", &R::generated_at),
                      F("world_version", &R::world_version),
                      F("source_event_count", &R::source_event_count),
                      F("source_envelope_count", &R::source_envelope_count),
                      F("omitted_not_training_safe", &R::omitted_not_training_safe),
                      F("fact_count", &R::fact_count),
                      F("facts", &R::facts),
                      F("security_envelopes", &R::envelopes),
                      F("integrity_hash", &R::integrity_hash)};
  }
};

}  // namespace corvane::store
