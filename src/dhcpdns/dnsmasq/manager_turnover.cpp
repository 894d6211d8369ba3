// The turnover: while the default instance restarts, a second instance on its new texts
// (DNS only, another port) answers the router's DNS, which the firewall hands to it; the
// turnover an earlier process left is ended before anything else.
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "dhcpdns/dnsmasq/detail/dns_ask.h"
#include "dhcpdns/dnsmasq/detail/manager_files.h"
#include "dhcpdns/dnsmasq/detail/manager_state.h"
#include "dhcpdns/dnsmasq/detail/turnover.h"
#include "dhcpdns/dnsmasq/manager.h"
#include "host/supervise/files.h"

namespace corvane::dnsmasq {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// A second dnsmasq on a block list takes what the first one does: measured with 200,000
// names (bench/live_memory_bench), its resident set and the new list's file on /run (a
// tmpfs) come to about 4.6 bytes per byte of the list, and a program's own beside.
constexpr double kPerBlockedByte = 4.6;
constexpr uint64_t kProgramBytes = 4 * kMiB;
// A reverse name every instance answers itself (bogus-priv), whatever it forwards.
constexpr std::string_view kProbeName = "1.0.0.127.in-addr.arpa";
constexpr uint16_t kPTR = 12;
// How often an answer is asked for while an instance starts.
constexpr std::chrono::milliseconds kAnswerPoll{10};

struct TurnoverPaths {
  std::string conf;
  std::string pid;
  std::string leases;  // the hosts file of the first instance's leases an earlier build wrote
};

TurnoverPaths PathsOf(const ManagerSettings& s) {
  return {.conf = s.run_dir + "/turnover-vantel-dnsmasq.conf",
          .pid = s.run_dir + "/turnover-vantel-dnsmasq.pid",
          .leases = s.share_dir + "/turnover-vantel-dnsmasq.hosts"};
}

// The values of the "interface=" lines of the file at `path`, read a line at a time: the
// file of an earlier build holds the whole block list.
std::set<std::string> InterfacesOfFile(const std::string& path) {
  std::set<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("interface=")) out.insert(line.substr(10));
  }
  return out;
}

// How many children `pid` has: for dnsmasq, one per DNS-over-TCP connection it serves.
size_t ChildrenOf(int64_t pid) {
  size_t children = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.front()))) continue;
    const auto stat = supervise::ProcStatFields(std::strtoll(name.c_str(), nullptr, 10));
    if (stat && stat->size() > 1 && (*stat)[1] == std::to_string(pid)) ++children;
  }
  return children;
}

}  // namespace

Manager::TurnoverWatch::TurnoverWatch(Manager& manager, int64_t pid)
    : thread_([this, &manager, pid] { Run(manager, pid); }) {}

Manager::TurnoverWatch::~TurnoverWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Manager::TurnoverWatch::Run(Manager& manager, int64_t pid) {
  constexpr std::chrono::milliseconds kInterval{10};
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!manager.core_.Alive(pid)) {
      lock.unlock();
      manager.logger_->Warn("second dnsmasq instance ended during a turnover", {{"pid", pid}});
      auto back = manager.hooks_.turnover->TurnDNSBack(base::Context::Background());
      if (!back) {
        // The turnover's end tries again.
        manager.logger_->Warn("turn the router's DNS back", {{"error", back.error().Text()}});
        return;
      }
      gone_ = true;
      return;
    }
    wake_.wait_for(lock, kInterval, [this] { return stop_; });
  }
}

namespace detail {

DNSQuestion TurnoverProbe(const std::string& server, uint16_t port) {
  return DNSQuestion{.server = server, .port = port, .name = std::string(kProbeName), .qtype = kPTR};
}

}  // namespace detail

bool Manager::TurnoverLeft() const {
  const TurnoverPaths t = PathsOf(settings_);
  return detail::FileSize(t.conf) > 0 || supervise::ReadPIDFile(t.pid).has_value() ||
         std::filesystem::exists(t.leases);
}

base::Status Manager::EndLeftover(const base::Context& ctx) {
  bool set = false;
  if (hooks_.turnover != nullptr && !leftover_checked_) {
    // Once a process: an earlier one may have been killed with the set filled.
    auto turned = hooks_.turnover->TurnedOver(ctx);
    if (!turned) return std::unexpected(turned.error());
    set = *turned;
  }
  leftover_checked_ = true;
  if (!set && !TurnoverLeft()) return {};
  logger_->Info("ending a dnsmasq turnover left behind",
                {{"turned_over", set ? "yes" : "no"}});
  // Turned over still, it ends as one of this process would: what its second instance holds
  // is answered and its connections go on there before it stops.
  turned_over_ = turned_over_ || set;
  return EndTurnover(ctx);
}

void Manager::AwaitConnectionsEnd(const base::Context& ctx, int64_t pid) {
  if (pid <= 0 || settings_.turnover_tcp_drain <= std::chrono::nanoseconds::zero()) return;
  const auto deadline = base::Context::Clock::now() + settings_.turnover_tcp_drain;
  while (core_.Alive(pid) && ChildrenOf(pid) > 0 && base::Context::Clock::now() < deadline) {
    if (!supervise::SleepOrDone(ctx, std::chrono::milliseconds(20))) return;
  }
}

base::Status Manager::AwaitAnswer(const base::Context& ctx, const DNSQuestion& question) {
  const auto deadline = base::Context::Clock::now() + settings_.command_timeout;
  while (!asker_->Answers(question)) {
    if (base::Context::Clock::now() > deadline) {
      return std::unexpected(base::Errorf("no DNS answer from %s port %d", question.server,
                                          static_cast<int64_t>(question.port)));
    }
    if (auto slept = supervise::SleepOrDone(ctx, kAnswerPoll); !slept) return slept;
  }
  return {};
}

std::optional<std::string> Manager::TurnoverRefused(const Plan& plan) {
  if (hooks_.turnover == nullptr) return "no firewall turnover";
  const Instance& want = plan.want;
  const std::vector<std::string> now = detail::Values(want.config.str(), "interface");
  const std::set<std::string> interfaces(now.begin(), now.end());
  if (detail::Values(want.config.str(), "listen-address").empty() || interfaces.empty()) {
    return "it serves no interface";
  }
  if (InterfacesOfFile(want.config_path) != interfaces) return "its networks changed";
  if (hooks_.room) {
    const auto bytes =
        static_cast<uint64_t>(kPerBlockedByte * static_cast<double>(want.blocked.size())) +
        kProgramBytes;
    auto held = hooks_.room(bytes);
    if (!held) return "not enough memory for a second instance: " + held.error();
    turnover_room_ = std::move(*held);
  }
  return std::nullopt;
}

base::Status Manager::StageTurnover(Plan& plan, Undo& undo) {
  const Instance& want = plan.want;
  // The new hosts in place: the first instance reads them as well. The new block list stays
  // aside until the restart renames it.
  if (!plan.hosts_same) {
    if (auto put = Activate(plan, undo, plan.files.hosts_dir + "/" + std::string(detail::kHostsFile)); !put) {
      return put;
    }
  }
  const std::string blocked_from =
      plan.staged_blocked.empty() ? plan.files.blocked : plan.staged_blocked;
  const TurnoverPaths t = PathsOf(settings_);
  const std::string text = detail::TurnoverText(want.config.str(), {.pid = t.pid,
                                                                    .port = settings_.turnover_port,
                                                                    .blocked = plan.files.blocked,
                                                                    .blocked_from = blocked_from});
  return detail::WritePrivate(t.conf, text);
}

bool Manager::StartTurnover(const base::Context& ctx, Plan& plan) {
  auto without = [&](std::string_view what, const base::Error& error) {
    (void)EndTurnover(ctx);
    plan.turnover = "none: " + std::string(what) + ": " + error.Text();
    return false;
  };
  const TurnoverPaths t = PathsOf(settings_);
  if (auto started =
          core_.StartAndVerify(ctx, {"dnsmasq", {"--conf-file={path}"}}, t.conf, t.pid, t.conf);
      !started) {
    return without("it did not start", started.error());
  }
  const std::string listen = detail::Values(plan.want.config.str(), "listen-address").front();
  if (auto answered = AwaitAnswer(ctx, detail::TurnoverProbe(listen, settings_.turnover_port));
      !answered) {
    return without("it did not answer", answered.error());
  }
  const std::vector<std::string> now = detail::Values(plan.want.config.str(), "interface");
  const std::set<std::string> interfaces(now.begin(), now.end());
  if (auto turned = hooks_.turnover->TurnDNSOver(
          ctx, std::vector<std::string>(interfaces.begin(), interfaces.end()));
      !turned) {
    return without("the firewall", turned.error());
  }
  turned_over_ = true;
  if (std::optional<int64_t> pid = supervise::ReadPIDFile(t.pid)) {
    watch_ = std::make_unique<TurnoverWatch>(*this, *pid);
  }
  // What the first instance was asked before it lost its queries is still answered, and
  // its TCP connections go on there.
  (void)supervise::SleepOrDone(ctx, settings_.turnover_drain);
  if (plan.now != nullptr) AwaitConnectionsEnd(ctx, plan.now->pid);
  plan.turnover = base::Sprintf("answered by a second instance on port %d",
                                static_cast<int64_t>(settings_.turnover_port));
  return true;
}

base::Status Manager::EndTurnover(const base::Context& ctx) {
  const bool back = watch_ != nullptr && watch_->Gone();  // turned back when it ended
  watch_.reset();
  const TurnoverPaths t = PathsOf(settings_);
  if (hooks_.turnover != nullptr && (turned_over_ || TurnoverLeft()) && !back) {
    // The second instance keeps answering when the firewall does not turn back: a later
    // apply ends it.
    if (auto turned = hooks_.turnover->TurnDNSBack(ctx); !turned) return turned;
    if (turned_over_) {
      (void)supervise::SleepOrDone(ctx, settings_.turnover_drain);
      AwaitConnectionsEnd(ctx, supervise::ReadPIDFile(t.pid).value_or(0));
    }
  }
  turned_over_ = false;
  base::Status result = core_.StopProcess(ctx, t.pid, t.conf);
  for (const std::string* path : {&t.conf, &t.pid, &t.leases}) (void)supervise::RemoveFile(*path);
  turnover_room_.reset();
  return result;
}

}  // namespace corvane::dnsmasq
