// Field lists: one line per field of a record (JSON key, member, write policy), from
// which encoding, decoding and equality are derived. Light on purpose: record headers
// include only this; the codec templates live in codec.h.
//
//   struct SystemConfig {
//     std::string hostname;
//     ManagementAccessConfig management;
//     std::vector<std::string> tags;
//     bool operator==(const SystemConfig&) const = default;
//     template <typename D = void>
//     static constexpr auto JsonFields() {
//       constexpr json::FieldMaker<D> F;
//       return std::tuple{F("hostname", &SystemConfig::hostname),
//                         F("management", &SystemConfig::management),
//                         F("tags", &SystemConfig::tags, json::kOmitEmpty)};
//     }
//   };
//
// The template parameter and FieldMaker<D> make the list dependent, so the tuple of a long
// list is instantiated only in the units that encode or decode the record, not in every
// unit that includes its header (for the configuration records that was seconds and
// hundreds of megabytes per unit). A plain `static constexpr auto JsonFields()` with
// `using json::F;` works the same and suits short lists.
#pragma once

#include <string_view>
#include <tuple>

namespace corvane::json {

enum class Policy {
  // Always written. A list or map is written [] / {} when empty; an absent optional
  // is written null.
  kAlways,
  // Left out when empty: "", 0, false, an empty list or map, an absent optional. Has no
  // effect on a plain record or a plain time, which are always written.
  kOmitEmpty,
  // A list or map written null when empty (an absent list, in the document's words).
  kNullWhenEmpty,
};

inline constexpr Policy kAlways = Policy::kAlways;
inline constexpr Policy kOmitEmpty = Policy::kOmitEmpty;
inline constexpr Policy kNullWhenEmpty = Policy::kNullWhenEmpty;

template <typename Record, typename Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Policy policy;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> F(std::string_view key, Member Record::*member,
                                  Policy policy = kAlways) {
  return {key, member, policy};
}

// F of a dependent field list (see the example at the top).
template <typename Tag>
struct FieldMaker {
  template <typename Record, typename Member>
  constexpr Field<Record, Member> operator()(std::string_view key, Member Record::*member,
                                             Policy policy = kAlways) const {
    return {key, member, policy};
  }
};

// A record is a type with `static constexpr auto JsonFields()` returning a tuple of Field.
template <typename T>
concept Record = requires {
  T::JsonFields();
};

}  // namespace corvane::json
