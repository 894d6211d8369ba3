// The health answer as it is kept between requests: the record's JSON encoded once, in two
// parts around the value of its "now", which each answer fills with the moment it is made.
#pragma once

#include <string>

#include "base/time.h"

namespace corvane::service {
struct Health;
}  // namespace corvane::service

namespace corvane::api::detail {

struct KeptHealth {
  std::string before_now;  // up to the opening quote of "now"'s value
  std::string after_now;   // from its closing quote to the end
};

// The record's JSON around its "now" (whatever time the record holds there).
[[nodiscard]] KeptHealth KeepHealth(const service::Health& health);

// The JSON of the kept record with `now` as its "now", as json::Encode writes it.
void AppendHealthJSON(std::string& out, const KeptHealth& kept, base::Time now);

// `t` in UTC as base::FormatRFC3339Nano writes it, the text of its whole second made once a
// second per thread.
void AppendRFC3339NanoUTC(std::string& out, base::Time t);

}  // namespace corvane::api::detail
