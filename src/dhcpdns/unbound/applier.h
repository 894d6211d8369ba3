// The applier of the local resolver, unbound, which the plan executor holds.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::unbound {

class Applier {
 public:
  virtual ~Applier() = default;
  [[nodiscard]] virtual base::Status ApplyUnbound(const base::Context& ctx, bool enabled,
                                                  std::string_view config) = 0;
};

}  // namespace corvane::unbound
