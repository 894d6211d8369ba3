// The template every per-source builder starts from.
#pragma once

#include <string_view>

#include "base/time.h"
#include "security/envelope/envelope.h"

namespace corvane::envelope::detail {

// Domain, source system, package and kind set; stamped with `at`.
[[nodiscard]] inline Envelope Raw(std::string_view package, std::string_view kind, base::Time at) {
  Envelope e;
  e.domain = kDomain;
  e.source_reference = {std::string(kSystem), std::string(package), std::string(kind), {}};
  e.timestamp = at;
  return e;
}

}  // namespace corvane::envelope::detail
