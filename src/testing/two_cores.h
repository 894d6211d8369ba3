// Pins the calling thread, and the threads it starts from then on, to the first two of the
// cores it may run on, for tests of waits whose fairness the scheduler decides: two busy
// threads on two cores is where an unfair lock starves its waiter. The thread's cores are
// put back when it goes out of scope.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace corvane::testing {

class TwoCores {
 public:
  TwoCores() {
    if (pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    pinned_ = taken == 2 && pthread_setaffinity_np(pthread_self(), sizeof(two), &two) == 0;
  }
  TwoCores(const TwoCores&) = delete;
  TwoCores& operator=(const TwoCores&) = delete;
  ~TwoCores() {
    if (pinned_) (void)pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_);
  }

  // False on a machine of one core, where the threads run as they are.
  [[nodiscard]] bool Pinned() const { return pinned_; }

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

}  // namespace corvane::testing
