// Keys and generated identifiers of the service: the device key, identifiers for objects
// the service creates on a client's behalf, and the optional times of its JSON records.
// Pure functions; safe from any thread. Which identifiers are taken is the caller's set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/time.h"
#include "router/service/network/inputs.h"

namespace corvane::config {
struct StaticLease;
}  // namespace corvane::config

namespace corvane::service {

// The key a device is known by: the trimmed MAC lower-cased when there is one, else the
// trimmed IP with its letters as they are.
//   DeviceID(" AA:BB:CC:DD:EE:FF ", "10.0.0.5") == "aa:bb:cc:dd:ee:ff"
[[nodiscard]] std::string DeviceID(std::string_view mac, std::string_view ip);

// No value for the zero time; otherwise the same instant in UTC.
[[nodiscard]] std::optional<base::Time> TimePtr(base::Time t);

// An identifier part: trimmed, Unicode lower-cased, then a-z, 0-9, '-' and '_' copied and
// each run of other characters (an invalid UTF-8 byte is one) written as one '-'; no '-'
// at either end. May be empty.
//   SanitizeID(" Café #1 ") == "caf-1"
[[nodiscard]] std::string SanitizeID(std::string_view text);

// "<prefix>-<SanitizeID(base)>", or the prefix alone when that part is empty; when the
// candidate is in `used`, the first free of "<candidate>-2", "<candidate>-3", ... The
// caller adds the result to `used` when it inserts the object.
[[nodiscard]] std::string UniqueID(std::string_view prefix, std::string_view base,
                                   const std::unordered_set<std::string>& used);

// The base of a generated route id: the destination with '/', '.' and ':' written as '-',
// or the interface when there is no destination.
[[nodiscard]] std::string StaticRouteIDBase(const StaticRouteInput& input);

// The base of a generated lease id: the host name, else the IP with '.' written as '-',
// else the MAC with ':' written as '-'. The fields are taken as they are.
[[nodiscard]] std::string LeaseIDBase(const config::StaticLease& lease);

}  // namespace corvane::service
