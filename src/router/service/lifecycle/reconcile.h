// The start-up reconcile: the stored live configuration applied again as a full plan, so
// that a host that lost or drifted from its state (a reboot, a hand edit) carries it again.
#pragma once

#include <optional>

#include "base/error.h"
#include "router/service/lifecycle/results.h"

namespace corvane::service {

// `present` is false when nothing is stored; the result is kept also when the reconcile
// fails or is skipped.
struct ReconcileOutcome {
  ReconcileResult result;
  bool present = false;
  std::optional<base::Error> error;
};

}  // namespace corvane::service
