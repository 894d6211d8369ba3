// The cleanup of an interrupted test process, shared by the files of the host-test harness:
// one handler (netns.cpp) removes what each of them registered.
#pragma once

#include <string>

namespace corvane::testing::detail {

// Installs the handler for SIGINT, SIGTERM and SIGHUP, once per process.
void InstallInterruptCleanup();

// Called from the handler: kills what runs in this process's memory cgroups and removes
// them (memory_cgroup.cpp). Only async-signal-safe calls.
void RemoveCgroupsOnSignal();

// Mounts the handler detaches before it removes the lab directories they lie in (the
// labs' tmpfs), and their removal from its list once they are gone.
void UnmountOnInterrupt(const std::string& path);
void ForgetMountOnInterrupt(const std::string& path);

}  // namespace corvane::testing::detail
