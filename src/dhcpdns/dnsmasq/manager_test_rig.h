// The manager's tests' make-believe host: `dnsmasq --conf-file=X` (plainly or through `ip vrf
// exec`), run as a daemon's start, starts a process that writes the pid file named in X;
// `kill` ends it and `kill -HUP` counts; DNS questions are answered from the hosts file an
// instance reads; the firewall's turnover and the room for a second instance are switches.
// Every call goes into one list of events, in order.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "dhcpdns/dnsmasq/manager.h"
#include "host/executil/command_error.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::dnsmasq::testrig {

namespace fs = std::filesystem;

// A file that is missing or can't be opened reads as an empty string, which the asker below takes
// to mean that no pid file was written.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The host and the firewall fake both add here, and the manager's watch thread can turn the DNS
// back while a test reads, so the list has a lock of its own.
class Events {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  [[nodiscard]] std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// One object is both the command runner and the process probe, so a pid that a start adds to
// `processes_` is what `Alive` and `Cmdline` then see.
class ScriptedHost final : public executil::Runner, public supervise::ProcessProbe {
 public:
  explicit ScriptedHost(Events& events) : events_(events) {}

  std::expected<executil::Output, base::Error> Run(const base::Context& /*ctx*/,
                                                   const executil::Command& cmd) override {
    // Held for the whole command. `mu_` isn't recursive, so nothing below may call the public
    // methods that lock it; `Events` takes its own lock inside this one and never calls back.
    std::lock_guard lock(mu_);
    std::vector<std::string> argv = {cmd.name};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    // Recorded before the command is judged, so refused and failing commands show up in `Calls`
    // too.
    calls_.push_back(argv);
    auto fail = [&](std::string_view why) -> std::expected<executil::Output, base::Error> {
      return std::unexpected(executil::CommandError(
          cmd.name, cmd.args, base::Error::WithCode("exit status 1", 1), why));
    };
    if (cmd.name == "kill") {
      const int64_t pid = std::stoll(cmd.args.back());
      if (cmd.args.front() == "-HUP") {
        // The event comes before the failure switch: after `FailHups(2)`, three signals give three
        // "hup" events, but `hups_` grows by only 1.
        events_.Add("hup " + std::to_string(pid));
        if (fail_hups_ > 0) {
          --fail_hups_;
          return fail("operation not permitted");
        }
        ++hups_;
        return executil::Output{};
      }
      events_.Add("kill " + std::to_string(pid));
      // The erase both ends the process and tells whether it existed, so a second `kill` of the
      // same pid fails. The pid file stays on disk.
      if (processes_.erase(pid) == 0) return fail("no such process");
      return executil::Output{};
    }
    // The five arguments are those of `ip vrf exec NAME dnsmasq --conf-file=X`. The option is last
    // in both forms, which is why the start below reads `args.back()`.
    bool vrf = cmd.name == "ip" && cmd.args.size() == 5 && cmd.args[0] == "vrf";
    if (cmd.name != "dnsmasq" && !vrf) return fail("unexpected command");
    // A check ends with the daemon that waits for it; a start leaves dnsmasq running past
    // the daemon's end.
    if (cmd.args.front() == "--test") {
      if (cmd.lifetime != executil::Lifetime::kEndsWithCaller) return fail("a check outlives us");
      checked_.push_back(cmd.input_text.str());
      events_.Add("check");
      // `checks_` counts over the host's whole life. With 3 checks done, `FailCheck(1)` sets
      // `fail_check_` to 4, so the next check fails and the ones after it pass again.
      if (++checks_ == fail_check_) return fail("bad line");
      return executil::Output{};
    }
    if (cmd.lifetime != executil::Lifetime::kStartsDaemon) return fail("started as a task");
    const std::string& option = cmd.args.back();
    // The option must begin with the prefix, as it is cut by length and not compared.
    std::string config = option.substr(std::string_view("--conf-file=").size());
    events_.Add("start " + fs::path(config).filename().string());
    // Matched on the full path, though the event shows only the file name. A path in both sets
    // fails by the first one, and its one-time entry stays unused. A failed start leaves neither a
    // process nor a pid file.
    if (fail_start_.contains(config) || fail_start_once_.erase(config) > 0) {
      return fail("address in use");
    }
    int64_t pid = next_pid_++;
    // Kept without any `ip vrf exec` in front, so `Cmdline` shows a VRF's instance the same way as
    // a plain one.
    processes_[pid] = "dnsmasq " + option;
    std::istringstream lines(ReadFile(config));
    for (std::string line; std::getline(lines, line);) {
      // 9 is the length of "pid-file=". The stream is a temporary, closed at the end of the
      // statement, so the pid file is complete before the start returns.
      if (line.starts_with("pid-file=")) std::ofstream(line.substr(9)) << pid << "\n";
    }
    return executil::Output{};
  }

  bool Alive(int64_t pid) override {
    std::lock_guard lock(mu_);
    return processes_.contains(pid);
  }
  std::expected<std::string, base::Error> Cmdline(int64_t pid) override {
    std::lock_guard lock(mu_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::unexpected(base::Error("no such process"));
    return it->second;
  }

  // A process that ends by itself.
  void Kill(int64_t pid) {
    // Unlike the `kill` command this adds no event, and the pid file is left pointing at a dead
    // pid.
    std::lock_guard lock(mu_);
    processes_.erase(pid);
  }
  // A live process of someone else's.
  int64_t Foreign(std::string cmdline) {
    std::lock_guard lock(mu_);
    // Takes its pid from the same counter as the starts, so the two can't collide.
    processes_[next_pid_] = std::move(cmdline);
    return next_pid_++;
  }
  void FailCheck(int nth) { fail_check_ = checks_ + nth; }
  void FailStart(const std::string& config_path) { fail_start_.insert(config_path); }
  void FailStartOnce(const std::string& config_path) { fail_start_once_.insert(config_path); }
  void FailHups(int n) { fail_hups_ = n; }
  [[nodiscard]] int Hups() const {
    std::lock_guard lock(mu_);
    return hups_;
  }
  // Running processes, `next_pid_`, the counters and the other failure switches carry over, so a
  // test can go on with live instances. The event list is cleared separately.
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    checked_.clear();
    fail_start_.clear();
  }
  [[nodiscard]] std::vector<std::vector<std::string>> Calls(std::string_view first = "") const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls_) {
      // Checks are listed only under "check" or with no filter. `Calls("dnsmasq")` therefore gives
      // plain starts alone, and starts in a VRF come under "ip".
      bool is_check = call.size() > 1 && call[1] == "--test";
      if (first.empty() || (first == "check" ? is_check : call[0] == first && !is_check)) {
        out.push_back(call);
      }
    }
    return out;
  }
  // The texts checked on standard input, in order.
  [[nodiscard]] std::vector<std::string> Checked() const {
    std::lock_guard lock(mu_);
    return checked_;
  }
  [[nodiscard]] std::map<int64_t, std::string> Processes() const {
    std::lock_guard lock(mu_);
    return processes_;
  }

 private:
  Events& events_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> checked_;
  std::map<int64_t, std::string> processes_;
  std::set<std::string> fail_start_;
  std::set<std::string> fail_start_once_;
  int checks_ = 0;
  // `checks_` is at least 1 when compared, so -1 fails no check.
  int fail_check_ = -1;
  int fail_hups_ = 0;
  int hups_ = 0;
  int64_t next_pid_ = 1000;
};

// The firewall's turnover, as switched.
class FakeTurnover final : public DNSTurnover {
 public:
  explicit FakeTurnover(Events& events) : events_(events) {}
  base::Status TurnDNSOver(const base::Context&, const std::vector<std::string>& names) override {
    std::string event = "over";
    for (const std::string& name : names) event += " " + name;
    // Added before the failure switch, so a refused turnover is in the list as well, for example
    // "over lan0".
    events_.Add(event);
    if (fail_over) return std::unexpected(base::Error("nft: no such set"));
    over = true;
    // Runs on the caller's thread with `over` already set and before the manager learns of the
    // success, so the manager's watch on the second instance hasn't started yet.
    if (on_over) on_over();
    return {};
  }
  base::Status TurnDNSBack(const base::Context&) override {
    events_.Add("back");
    over = false;
    return {};
  }
  std::expected<bool, base::Error> TurnedOver(const base::Context&) override { return over.load(); }
  bool fail_over = false;
  // Atomic because `TurnDNSBack` may come from the watch's thread.
  std::atomic<bool> over = false;  // the set holds interfaces
  std::function<void()> on_over;

 private:
  Events& events_;
};

// `FakeAsker` needs a reference to the rig and the rig holds a `FakeAsker` by value, so `Answers`
// is defined only after `Rig` is complete.
struct Rig;

// Answers from the hosts file of the instance that listens on the question's port: its
// process must run, and the hosts file hold the address and the name asked for, once the
// host has had `hups_before_hosts` SIGHUPs (a reread that does not take without one).
class FakeAsker final : public DNSAsker {
 public:
  explicit FakeAsker(Rig& rig) : rig_(rig) {}
  bool Answers(const DNSQuestion& q) override;
  int hups_before_hosts = 0;

 private:
  Rig& rig_;
};

struct Rig {
  explicit Rig(bool turnover = false,
               std::chrono::milliseconds drain = std::chrono::milliseconds(1))
      : run(tmp.File("run")),
        logs(tmp.File("log")),
        share(tmp.File("share")),
        host(events),
        turn(events),
        asker(*this),
        turnover_(turnover),
        drain_(drain),
        manager(Settings(), host, host, log.logger(), Hooks()) {}

  // The zero TCP drain makes the manager skip its wait for connections, which would look in the
  // real /proc for pids that exist only in `ScriptedHost`. `command_timeout` also bounds the wait
  // for a DNS answer, so a silent instance costs a test about 300 ms.
  [[nodiscard]] ManagerSettings Settings() const {
    return ManagerSettings{.run_dir = run,
                           .log_dir = logs,
                           .config_path = run + "/vantel-dnsmasq.conf",
                           .pid_path = run + "/vantel-dnsmasq.pid",
                           .share_dir = share,
                           .command_timeout = std::chrono::milliseconds(300),
                           .stop_timeout = std::chrono::milliseconds(100),
                           .poll_interval = std::chrono::milliseconds(5),
                           .turnover_port = 10053,
                           .turnover_drain = drain_,
                           .turnover_tcp_drain = std::chrono::nanoseconds::zero(),
                           .share_group = ::getgid()};
  }
  // Without `turnover_` the null pointer makes the manager refuse with "no firewall turnover"
  // before it asks for room.
  [[nodiscard]] ManagerHooks Hooks() {
    return ManagerHooks{
        .turnover = turnover_ ? &turn : nullptr,
        .room = [this](uint64_t bytes) -> std::expected<std::shared_ptr<void>, std::string> {
          // The manager asks last, once the interfaces have passed, so an earlier refusal leaves
          // this list as it was. An empty block list asks for 4194304 bytes, the fixed 4 MiB
          // share.
          asked_room.push_back(bytes);
          if (!room) return std::unexpected(std::string("it needs 9 MiB"));
          return std::make_shared<int>(0);
        },
        .asker = &asker};
  }
  // A manager of a daemon started again on the same files.
  [[nodiscard]] std::unique_ptr<Manager> Again() {
    // Shares the host, the switches and the directories with `manager`, so it finds the processes
    // and files that one left.
    return std::make_unique<Manager>(Settings(), host, host, log.logger(), Hooks());
  }

  // An instance whose main text holds `marker`; the default one serves lan0 at 10.0.0.1.
  [[nodiscard]] Instance Make(const std::string& id, const std::string& vrf = "",
                              const std::string& marker = "one") const {
    // "default" gives the same paths as `Settings`; an id such as "guest" gives
    // run/vantel-dnsmasq-guest.conf.
    std::string stem = run + "/vantel-dnsmasq" + (id == "default" ? "" : "-" + id);
    Instance instance;
    instance.id = id;
    instance.enabled = true;
    instance.config_path = stem + ".conf";
    instance.pid_path = stem + ".pid";
    instance.lease_path = stem + ".leases";
    instance.log_path = logs + "/" + fs::path(stem).filename().string() + ".log";
    instance.vrf_name = vrf;
    // The pid-file line is what makes `ScriptedHost` write a pid. There is no interface line, so
    // the manager refuses a turnover for this text.
    instance.config = "# " + marker + "\npid-file=" + instance.pid_path + "\n";
    return instance;
  }
  // The default instance as the renderer makes it: DHCP and DNS on lan0, a block list, hosts
  // and DHCP hosts.
  [[nodiscard]] Instance Served(
      const std::string& blocked = "address=/ads.test/#\n",
      const std::string& hosts = "10.0.0.5 nas nas.lan\n",
      const std::string& dhcp_hosts = "02:00:00:00:00:05,nas,10.0.0.5,infinite\n",
      const std::string& interface = "lan0") const {
    Instance instance = Make("default");
    const InstanceFiles files = FilesOf(instance.config_path, share);
    std::string text = "# served\npid-file=" + instance.pid_path +
                       "\ndhcp-leasefile=" + instance.lease_path + "\nhostsdir=" + files.hosts_dir +
                       "\ndhcp-hostsdir=" + files.dhcp_hosts_dir + "\ndomain=lan\n";
    if (!blocked.empty()) text += "conf-file=" + files.blocked + "\n";
    // A turnover needs both lines: the second instance is probed at the listen address, and the
    // interfaces must equal those in the config file on disk. Another `interface` than the one
    // applied before is refused with "its networks changed".
    text += "interface=" + interface + "\nlisten-address=10.0.0.1\n";
    text += "dhcp-range=set:lan,10.0.0.100,10.0.0.150,255.255.255.0,12h\n";
    instance.config = text;
    instance.blocked = blocked;
    instance.hosts = hosts;
    instance.dhcp_hosts = dhcp_hosts;
    instance.interfaces = {interface};
    return instance;
  }
  [[nodiscard]] static Artifact Set(std::vector<Instance> instances) {
    Artifact artifact;
    artifact.enabled = true;
    artifact.instances = std::move(instances);
    return artifact;
  }
  [[nodiscard]] std::vector<std::string> Files(const std::string& dir = "") const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing directory gives an empty list instead of throwing. The sort is
    // needed because directory order is unspecified.
    for (const auto& e : fs::directory_iterator(dir.empty() ? run : dir, ec)) {
      names.push_back(e.path().filename());
    }
    std::ranges::sort(names);
    return names;
  }
  // Holds the newline too, as in "1000\n", and is empty when there is no pid file.
  [[nodiscard]] std::string Pid(const std::string& id = "default") const {
    return ReadFile(Make(id).pid_path);
  }
  [[nodiscard]] InstanceFiles Shared() const { return FilesOf(Make("default").config_path, share); }

  // First, because the three paths come from it, and so destroyed last, after everything that uses
  // the directory.
  testing::TempDir tmp;
  std::string run;
  std::string logs;
  std::string share;
  Events events;
  ScriptedHost host;
  FakeTurnover turn;
  FakeAsker asker;
  bool room = true;
  std::vector<uint64_t> asked_room;
  testing::RecordingLog log;
  // This and `drain_` must stay above `manager`, whose constructor arguments read them through
  // `Settings` and `Hooks`.
  bool turnover_;
  std::chrono::milliseconds drain_;
  // Last, so it is destroyed first, while the host, the firewall fake and the log it refers to
  // still exist.
  Manager manager;
};

inline bool FakeAsker::Answers(const DNSQuestion& q) {
  // Any port but 53 means the second instance, whose pid file has the name the manager's turnover
  // gives it.
  const bool turnover = q.port != 53;
  const std::string pid_path =
      turnover ? rig_.run + "/turnover-vantel-dnsmasq.pid" : rig_.Make("default").pid_path;
  std::string pid = ReadFile(pid_path);
  if (pid.empty() || !rig_.host.Alive(std::stoll(pid))) return false;
  // A question that wants no address, such as the manager's probe, needs only a running process.
  if (q.want.empty()) return true;
  if (rig_.host.Hups() < hups_before_hosts) return false;
  // Both instances are answered from this one shared file.
  std::istringstream lines(ReadFile(rig_.Shared().hosts_dir + "/hosts"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address;
    fields >> address;
    for (std::string name; fields >> name;) {
      if (address == q.want && name == q.name) return true;
    }
  }
  return false;
}

}  // namespace corvane::dnsmasq::testrig
