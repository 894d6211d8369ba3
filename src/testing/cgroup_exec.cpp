// Runs a program inside a cgroup, for the memory cgroups of the host tests
// (memory_cgroup.h): `corvane_testing_cgroup_exec <cgroup.procs> <program> [arguments]`.
// It joins the cgroup before it executes the program, so that everything the program
// allocates is charged there; 127 when it cannot.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <cgroup.procs> <program> [arguments]\n", argv[0]);
    return 127;
  }
  const std::string pid = std::to_string(getpid());
  const int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    std::fprintf(stderr, "join %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  close(fd);
  execv(argv[2], argv + 2);
  std::fprintf(stderr, "exec %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
