// World facts: the normalised, machine-readable record of one observation about the router
// or its network, with its subject, source, provenance and typed features. Building and
// normalising facts is normalize.h's; turning events into facts is event_fact.h's, which
// marks a fact "training_blocked" when its event has a secret-named field or a
// secret-looking text: the live export takes only "training_safe" facts.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::world {

inline constexpr std::string_view kWorldVersion = "router-world/v0.1";
inline constexpr std::string_view kDefaultSystem = "vantel-router";

// One typed feature value: text, boolean, signed or unsigned 64-bit integer, 64-bit float
// or list of texts. Integers of any width and 32-bit floats convert on construction.
// JSON: the value itself; a list is an array of strings.
struct FeatureValue {
  using List = std::vector<std::string>;
  using Variant = std::variant<std::string, bool, int64_t, uint64_t, double, List>;

  Variant value;

  FeatureValue() = default;
  FeatureValue(bool v) : value(v) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool> && std::is_signed_v<T>) FeatureValue(T v)
      : value(static_cast<int64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool> && std::is_unsigned_v<T>) FeatureValue(T v)
      : value(static_cast<uint64_t>(v)) {}                  // NOLINT(google-explicit-constructor)
  FeatureValue(double v) : value(v) {}                      // NOLINT(google-explicit-constructor)
  FeatureValue(float v) : value(static_cast<double>(v)) {}  // NOLINT(google-explicit-constructor)
  FeatureValue(std::string v) : value(std::move(v)) {}      // NOLINT(google-explicit-constructor)
  FeatureValue(std::string_view v)
      : value(std::string(v)) {}                          // NOLINT(google-explicit-constructor)
  FeatureValue(const char* v) : value(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  FeatureValue(List v) : value(std::move(v)) {}           // NOLINT(google-explicit-constructor)

  template <typename T>
  [[nodiscard]] const T* Get() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const FeatureValue&) const = default;
};

using FeatureMap = std::map<std::string, FeatureValue>;
using LabelMap = std::map<std::string, std::string>;

// What a fact is about. `id` is "<type>:<identifier>".
struct Subject {
  std::string type;
  std::string id;
  std::string display;
  std::string version;

  bool operator==(const Subject&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("type", &Subject::type), F("id", &Subject::id),
                      F("display", &Subject::display, json::kOmitEmpty),
                      F("version", &Subject::version, json::kOmitEmpty)};
  }
};

// Where a fact came from.
struct SourceRef {
  std::string system;
  std::string package;
  std::string kind;
  std::string id;

  bool operator==(const SourceRef&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{
        F("system", &SourceRef::system), F("package", &SourceRef::package, json::kOmitEmpty),
        F("kind", &SourceRef::kind, json::kOmitEmpty), F("id", &SourceRef::id, json::kOmitEmpty)};
  }
};

// Who generated a fact.
struct Provenance {
  std::string origin;
  std::string generated_by;
  std::vector<std::string> router_sources;
  std::string world_version;

  bool operator==(const Provenance&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("origin", &Provenance::origin),
                      F("generated_by", &Provenance::generated_by),
                      F("router_sources", &Provenance::router_sources, json::kOmitEmpty),
                      F("world_version", &Provenance::world_version)};
  }
};

// Pins the input a fact was made from; normalisation carries it over untouched.
struct ReplayRef {
  std::string fixture;
  std::string input_hash;
  std::string expected_hash;
  std::string notes;

  bool operator==(const ReplayRef&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("fixture", &ReplayRef::fixture, json::kOmitEmpty),
                      F("input_hash", &ReplayRef::input_hash, json::kOmitEmpty),
                      F("expected_hash", &ReplayRef::expected_hash, json::kOmitEmpty),
                      F("notes", &ReplayRef::notes, json::kOmitEmpty)};
  }
};

// One observation. Producers fill it loosely and pass it through NormalizeFact, which
// brings every field to its canonical form and seals it with `integrity_hash`.
struct Fact {
  std::string id;
  std::string world_version;
  std::string family;
  std::string kind;
  std::string severity;
  std::string confidence;
  base::Time at;
  base::Time observed_at;
  SourceRef source;
  Subject subject;
  std::string summary;
  FeatureMap features;
  LabelMap labels;
  Provenance provenance;
  std::string redaction;
  std::string integrity_hash;
  std::optional<ReplayRef> replay;

  bool operator==(const Fact&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &Fact::id),
                      F("world_version", &Fact::world_version),
                      F("family", &Fact::family),
                      F("kind", &Fact::kind),
                      F("severity", &Fact::severity),
                      F("confidence", &Fact::confidence),
                      F("at", &Fact::at),
                      F("observed_at", &Fact::observed_at),
                      F("source", &Fact::source),
                      F("subject", &Fact::subject),
                      F("summary", &Fact::summary),
                      F("features", &Fact::features, json::kOmitEmpty),
                      F("labels", &Fact::labels, json::kOmitEmpty),
                      F("provenance", &Fact::provenance),
                      F("redaction", &Fact::redaction),
                      F("integrity_hash", &Fact::integrity_hash),
                      F("replay", &Fact::replay, json::kOmitEmpty)};
  }
};

}  // namespace corvane::world

namespace corvane::json {

class Writer;
class Value;
class DecodeContext;
template <typename T>
struct Codec;

// Feature values in JSON. Reading gives a number the type whose writing reproduces its
// text (an integer as int64 when it fits, else uint64, else a double), an array of strings
// a list, null the empty text, and any other value its compact JSON text, so that what a
// snapshot holds reads back and writes again byte for byte.
template <>
struct Codec<world::FeatureValue> {
  static void Write(Writer& w, const world::FeatureValue& v);
  static bool IsEmpty(const world::FeatureValue&) { return false; }
  static bool Read(const Value& v, world::FeatureValue& out, DecodeContext& ctx);
};

}  // namespace corvane::json
