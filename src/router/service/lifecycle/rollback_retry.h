// The automatic rollback of a pending live apply that failed and is being retried: the
// state kept while the retries go on, and their back-off. The retries themselves run on
// the confirmation watchdog (pending_live_apply.cpp, pending_rollback.cpp).
#pragma once

#include <chrono>
#include <string>

#include "base/time.h"

namespace corvane::service {

// Kept by the service under pending_mu_ from the first failed automatic rollback until the
// pending live apply ends (rolled back, confirmed, or no longer stored).
struct AutoRollbackRetry {
  base::Time revision;     // the pending record's revision stamp
  int failures = 0;        // failed tries in a row
  base::Time next_try_at;  // by the service clock
  std::string last_error;  // sanitised, as the service shows error texts
};

// The wait after the `failures`-th failed try in a row: 5 s, doubled for each further
// failure, at most 5 min.
[[nodiscard]] std::chrono::nanoseconds AutoRollbackRetryDelay(int failures);

}  // namespace corvane::service
