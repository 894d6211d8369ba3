// The router daemon.
#include <malloc.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "cmd/corvane/daemon.h"

int main(int argc, char** argv) {
  // glibc raises its mapping and trim thresholds each time it frees a large mapped block (up
  // to 32 and 64 MiB), after which large bodies and documents are cut from the threads' own
  // heaps, whose free tops it keeps: malloc_trim does not give back a thread heap's top.
  // Held at glibc's starting values, a block of 128 KiB or more is mapped and unmapped on
  // its own, and a heap's free top past 128 KiB goes back as soon as it is freed, on
  // whatever thread and however many threads there are.
  constexpr int kReturnAbove = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kReturnAbove);
  ::mallopt(M_TRIM_THRESHOLD, kReturnAbove);
  corvane::corvane::DaemonEnvironment env;
  env.effective_uid = ::geteuid();
  env.live_mode_allowed = true;
  env.process_args = std::span<char*>(argv + 1, argv + argc);
  env.clear_process_secrets = true;
  return corvane::corvane::RunDaemon(std::vector<std::string>(argv + 1, argv + argc),
                                     std::move(env));
}
