// Runs a built program with a chosen environment and captures what it writes, so that
// tests can check a command line end to end. Header-only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace corvane::testing {

struct ProgramRun {
  int status = -1;  // exit status, -1 when the program did not run or exit normally
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::map<std::string, std::string> set_env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;
  std::string stdout_path;  // where standard output goes instead of being captured
};

inline ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                             const ProgramOptions& options = {}) {
  TempDir io;
  const std::string out_path = options.stdout_path.empty() ? io.File("out") : options.stdout_path;
  const std::string err_path = io.File("err");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool dropped = options.set_env.contains(name);
    for (const std::string& u : options.unset_env) dropped = dropped || u == name;
    if (!dropped) env.push_back(entry);
  }
  for (const auto& [name, value] : options.set_env) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  ProgramRun run;
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  if (options.stdout_path.empty()) run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

}  // namespace corvane::testing
