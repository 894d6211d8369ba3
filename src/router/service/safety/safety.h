// The safety area: the gate that refuses a live change which would cut off the management
// API (its rules are safety/gate.h's). It acts only in mode "linux", and not at all when the
// operator accepted the risk at start-up.
#pragma once

#include "base/error.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service {

class Core;
struct ServiceDependencies;

// Safe from any thread: it holds only what was set at construction.
class Safety {
 public:
  Safety(Core& core, bool allow_unsafe_firewall_apply);
  Safety(const Safety&) = delete;
  Safety& operator=(const Safety&) = delete;

  // The live-apply safety gate, run with the configuration lock held between planning and
  // executing: nothing, or an error wrapping kErrUnsafeLiveApply. Takes no lock and changes
  // nothing.
  [[nodiscard]] base::Status EnsureLiveApplySafe(const config::Config& cfg) const;

 private:
  const ServiceDependencies& deps_;
  bool allow_unsafe_firewall_apply_;
};

}  // namespace corvane::service
