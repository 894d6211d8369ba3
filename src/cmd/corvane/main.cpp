// The router daemon.
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/corvane/daemon.h"

int main(int argc, char** argv) {
  corvane::corvane::DaemonEnvironment env;
  env.effective_uid = ::geteuid();
  env.live_mode_allowed = true;
  return corvane::corvane::RunDaemon(std::vector<std::string>(argv + 1, argv + argc),
                                     std::move(env));
}
