// The applier of the time service, chronyd, which the plan executor holds.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::ntp {

class Applier {
 public:
  virtual ~Applier() = default;
  [[nodiscard]] virtual base::Status ApplyNTP(const base::Context& ctx, bool enabled,
                                              std::string_view config) = 0;
};

}  // namespace corvane::ntp
