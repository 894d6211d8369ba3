// A stand-in for a supervised host daemon, installed by testing::StandinBin under the name
// of the program it replaces. It reads what to do from "<name>.standin" in the directory
// named by CORVANE_STANDIN_DIR and appends what it did to "<name>.log" there:
//   check=ok fail     what successive check-mode runs do (the last word repeats)
//   start=daemon      what successive starts do: daemon (fork, write the pid file, run until
//                     SIGTERM), ignore-term (the same, deaf to SIGTERM), no-pid (fork and run
//                     without a pid file), exit (end at once), fail (exit status 1)
//   pid_file=/path    where the pid goes; by default the path after "--pidfile" among the
//                     arguments, else the one named in the configuration
//   pid_flag=-p       the pid goes to the path after this argument (before --pidfile's)
//   check_flag=-t     the one argument that makes a run a check, for a program whose start
//                     takes one of the usual check flags (keepalived's "-p <pid file>")
//   hup=reload exit   what the daemon does at successive SIGHUPs: reload (log the first line
//                     of its configuration as "loaded <line>"), ignore (nothing more) or exit
//                     (end with status 1);
//                     without it SIGHUP ends the daemon as the signal does by default
// A check run is one with "--test", "-p" or "-T" among its arguments, or a program whose
// name ends in "-checkconf", unless check_flag names the program's own. Log lines: "run <args>",
// "pid <pid>", "signal TERM", "signal HUP", "loaded <line>".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

int g_log_fd = -1;
bool g_ignore_term = false;
volatile sig_atomic_t g_hup = 0;

std::string Trim(std::string text) {
  size_t b = text.find_first_not_of(" \t\r\n\"");
  size_t e = text.find_last_not_of(" \t\r\n\"");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Setting(const std::string& control, std::string_view key) {
  std::istringstream lines(control);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(std::string(key) + "=")) return Trim(line.substr(key.size() + 1));
  }
  return {};
}

// The next word of a list such as "fail ok" for this run; a counter file keeps the place.
std::string NextWord(const std::string& list, const std::string& counter_path,
                     const std::string& fallback) {
  std::vector<std::string> words;
  std::istringstream in(list);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return fallback;
  int n = std::atoi(ReadFile(counter_path).c_str());
  std::ofstream(counter_path, std::ios::trunc) << (n + 1);
  return words[std::min<size_t>(static_cast<size_t>(n), words.size() - 1)];
}

void Log(const std::string& line) {
  if (g_log_fd < 0) return;
  std::string text = line + "\n";
  (void)!write(g_log_fd, text.data(), text.size());
}

void OnTerm(int /*sig*/) {
  static const char kLine[] = "signal TERM\n";
  if (g_log_fd >= 0) (void)!write(g_log_fd, kLine, sizeof(kLine) - 1);
  if (!g_ignore_term) _exit(0);
}

// The configuration file among the arguments: after -c or -f, or in --conf-file=.
std::string ConfigPath(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-c" || args[i] == "-f") && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with("--conf-file=")) return args[i].substr(12);
  }
  return {};
}

// The pid file a configuration names: "pid-file=", "pidfile:" or "pidfile ".
std::string PIDPathFromConfig(const std::string& config_path) {
  std::istringstream lines(ReadFile(config_path));
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    for (std::string_view key : {"pid-file=", "pidfile:", "pidfile "}) {
      if (line.starts_with(key)) return Trim(line.substr(key.size()));
    }
  }
  return {};
}

void WritePID(const std::string& path) {
  std::string temp = path + ".standin-tmp";
  std::ofstream(temp, std::ios::trunc) << getpid() << "\n";
  std::rename(temp.c_str(), path.c_str());
}

void OnHup(int /*sig*/) { g_hup = 1; }

// What the daemon does at a SIGHUP, read from its control file when the signal comes.
void Hangup(const std::string& base, const std::string& config_path) {
  Log("signal HUP");
  const std::string what =
      NextWord(Setting(ReadFile(base + ".standin"), "hup"), base + ".hups", "reload");
  if (what == "exit") _exit(1);
  if (what == "ignore") return;
  std::istringstream lines(ReadFile(config_path));
  std::string first;
  std::getline(lines, first);
  Log("loaded " + first);
}

[[noreturn]] void RunDaemon(const std::string& mode, const std::string& pid_path,
                            const std::string& base, const std::string& config_path, bool hup) {
  pid_t child = fork();
  if (child < 0) _exit(1);
  if (child > 0) _exit(0);
  setsid();
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  g_ignore_term = mode == "ignore-term";
  struct sigaction action {};
  action.sa_handler = OnTerm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  if (hup) {
    struct sigaction on_hup {};
    on_hup.sa_handler = OnHup;
    sigemptyset(&on_hup.sa_mask);
    sigaction(SIGHUP, &on_hup, nullptr);
  }
  Log("pid " + std::to_string(getpid()));
  if (mode != "no-pid" && !pid_path.empty()) WritePID(pid_path);
  while (true) {
    pause();
    if (g_hup != 0) {
      g_hup = 0;
      Hangup(base, config_path);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* dir_env = std::getenv("CORVANE_STANDIN_DIR");
  std::string dir = dir_env != nullptr ? dir_env : ".";
  std::string base = dir + "/" + name;
  g_log_fd = open((base + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string line = "run";
  for (const std::string& a : args) line += " " + a;
  Log(line);

  std::string control = ReadFile(base + ".standin");
  const std::string check_flag = Setting(control, "check_flag");
  bool check = check_flag.empty() && name.ends_with("-checkconf");
  for (const std::string& a : args) {
    check =
        check || (check_flag.empty() ? a == "--test" || a == "-p" || a == "-T" : a == check_flag);
  }
  if (check) {
    if (NextWord(Setting(control, "check"), base + ".checks", "ok") == "fail") {
      std::fprintf(stderr, "bad configuration line 3\n");
      return 1;
    }
    return 0;
  }
  std::string mode = NextWord(Setting(control, "start"), base + ".starts", "daemon");
  if (mode == "exit") return 0;
  if (mode == "fail") {
    std::fprintf(stderr, "cannot start: address in use\n");
    return 1;
  }
  std::string pid_path = Setting(control, "pid_file");
  const std::string pid_flag = Setting(control, "pid_flag");
  for (size_t i = 0; pid_path.empty() && i + 1 < args.size(); ++i) {
    if (!pid_flag.empty() && args[i] == pid_flag) pid_path = args[i + 1];
  }
  for (size_t i = 0; pid_path.empty() && i + 1 < args.size(); ++i) {
    if (args[i] == "--pidfile") pid_path = args[i + 1];
  }
  if (pid_path.empty()) pid_path = PIDPathFromConfig(ConfigPath(args));
  RunDaemon(mode, pid_path, base, ConfigPath(args), !Setting(control, "hup").empty());
}
