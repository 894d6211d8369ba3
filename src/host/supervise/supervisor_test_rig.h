// The supervisor's host tests' rig: the members whose texts they run (unbound's and
// chronyd's), one member's supervisor on a private run directory with stand-ins for its
// programs and short time limits, and what its checks compare with.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "host/executil/process_runner.h"
#include "host/supervise/supervise.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::supervise::testrig {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct Member {
  std::string name;
  Nouns nouns;
  Commands commands;
  std::string checker;      // the program of the check mode
  std::string config_name;  // file names in the run directory
  std::string pid_name;
  std::string pid_key;  // how the configuration names the pid file
  // The member's texts as users see them.
  std::string want_empty;
  std::string want_check;
  std::string want_start_restored;  // with "%s" for the cause
  std::string want_start_failed;    // with "%s" for the cause and "%v" for the restore
  std::string want_status_running;
  std::string want_dir_private;  // with "%s" for the quoted path
  std::string want_no_previous;
  std::string want_log;
};

inline std::vector<Member> Members() {
  return {
      Member{
          .name = "unbound",
          .nouns = {"unbound", "unbound", "unbound runtime", "unbound"},
          .commands = {.temp_pattern = "vantel-unbound.*.conf",
                       .check = {"unbound-checkconf", {"{path}"}},
                       .start = {"unbound", {"-c", "{path}"}}},
          .checker = "unbound-checkconf",
          .config_name = "vantel-unbound.conf",
          .pid_name = "vantel-unbound.pid",
          .pid_key = "pidfile: ",
          .want_empty = "unbound config is empty",
          .want_check = "check unbound config: unbound-checkconf ",
          .want_start_restored = "start managed unbound: %s; previous unbound state restored",
          .want_start_failed = "start managed unbound: %s; restore previous unbound failed: %v",
          .want_status_running = "managed unbound pid %d is running",
          .want_dir_private =
              "unbound runtime directory %s must be private; mode 750 grants group/other access",
          .want_no_previous = "previous unbound was running but no previous config was available",
          .want_log = "msg=\"running unbound command\" command=unbound-checkconf"},
      Member{
          .name = "chronyd",
          .nouns = {"chrony", "chronyd", "NTP runtime", "NTP"},
          .commands = {.temp_pattern = "vantel-chrony.*.conf",
                       .check = {"chronyd", {"-p", "-f", "{path}"}},
                       .start = {"chronyd", {"-f", "{path}"}}},
          .checker = "chronyd",
          .config_name = "vantel-chrony.conf",
          .pid_name = "vantel-chronyd.pid",
          .pid_key = "pidfile ",
          .want_empty = "chrony config is empty",
          .want_check = "check chrony config: chronyd -p -f ",
          .want_start_restored = "start managed chronyd: %s; previous chrony state restored",
          .want_start_failed = "start managed chronyd: %s; restore previous chrony failed: %v",
          .want_status_running = "managed chronyd pid %d is running",
          .want_dir_private =
              "NTP runtime directory %s must be private; mode 750 grants group/other access",
          .want_no_previous = "previous chronyd was running but no previous config was available",
          .want_log = "msg=\"running NTP command\" command=chronyd"},
  };
}

// One member's manager on a private run directory, with stand-ins for its programs and
// short time limits.
struct Rig {
  explicit Rig(const Member& m, milliseconds command_timeout = milliseconds(2000),
               std::optional<unsigned> config_group = std::nullopt)
      : member(m),
        run_dir(tmp.File("run")),
        probe(runner),
        supervisor(Settings{.run_dir = run_dir,
                            .config_path = run_dir + "/" + m.config_name,
                            .pid_path = run_dir + "/" + m.pid_name,
                            .command_timeout = command_timeout,
                            .stop_timeout = milliseconds(300),
                            .poll_interval = milliseconds(10),
                            .config_group = config_group},
                   StandardTexts(m.nouns), m.commands, runner, probe, log.logger()) {
    EXPECT_TRUE(bin.Install(m.name));
    if (m.checker != m.name) {
      EXPECT_TRUE(bin.Install(m.checker));
    }
  }

  // Sets what the next starts and checks do.
  void Script(const std::string& starts, const std::string& checks = "ok") {
    EXPECT_TRUE(bin.Install(member.name, "start=" + starts + "\ncheck=" + checks));
    if (member.checker != member.name) {
      EXPECT_TRUE(bin.Install(member.checker, "check=" + checks));
    }
  }

  [[nodiscard]] std::string Text(const std::string& marker) const {
    return "# " + marker + "\n" + member.pid_key + pid_path() + "\n";
  }
  [[nodiscard]] const std::string& config_path() const { return supervisor.settings().config_path; }
  [[nodiscard]] const std::string& pid_path() const { return supervisor.settings().pid_path; }
  [[nodiscard]] std::string Config() const {
    auto file = ReadRegularFile(config_path(), "x");
    return file && file->exists ? file->bytes : "<none>";
  }
  [[nodiscard]] int64_t Pid() const { return ReadPIDFile(pid_path()).value_or(0); }
  [[nodiscard]] size_t FilesInRunDir() const {
    std::error_code ec;
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(run_dir, ec), fs::directory_iterator()));
  }

  const Member& member;
  testing::TempDir tmp;
  testing::StandinBin bin;
  std::string run_dir;
  testing::RecordingLog log;
  executil::ProcessRunner runner;
  HostProcessProbe probe;
  Supervisor supervisor;
};

inline std::string Fill(const std::string& tmpl, const std::string& cause) {
  return base::Sprintf(tmpl, cause);
}
inline std::string Fill(const std::string& tmpl, const std::string& cause,
                        const std::string& second) {
  return base::Sprintf(tmpl, cause, second);
}

// A child that has already ended and been reaped: its pid names no process.
inline int64_t DeadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

}  // namespace corvane::supervise::testrig
