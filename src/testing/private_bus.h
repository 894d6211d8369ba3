// A system bus of a test's own: dbus-daemon on a socket in `dir` that any user may reach and
// on which anyone may own any name, for a daemon that needs the system bus (avahi-daemon)
// without the host's. Stopped when destroyed. Header-only; test-only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace corvane::testing {

class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) : socket_(dir + "/system_bus_socket") {
    const std::string conf = dir + "/bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
                        << socket_
                        << "</listen>\n  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                           "    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
                           "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
    std::string config_arg = "--config-file=" + conf;
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid_ = 0;
    }
    for (int i = 0; i < 500 && pid_ > 0 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] bool Ready() const { return pid_ > 0 && std::filesystem::exists(socket_); }
  // The value of DBUS_SYSTEM_BUS_ADDRESS that reaches it.
  [[nodiscard]] std::string Address() const { return "unix:path=" + socket_; }

 private:
  std::string socket_;
  pid_t pid_ = 0;
};

}  // namespace corvane::testing
