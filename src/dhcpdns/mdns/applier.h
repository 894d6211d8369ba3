// The applier of the mDNS reflector, avahi-daemon, which the plan executor holds.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::mdns {

class Applier {
 public:
  virtual ~Applier() = default;
  [[nodiscard]] virtual base::Status ApplyMDNS(const base::Context& ctx, bool enabled,
                                               std::string_view config) = 0;
};

}  // namespace corvane::mdns
