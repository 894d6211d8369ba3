// The turnover: while the default instance restarts, a second instance on its new texts
// (DNS only, another port) answers the router's DNS, which the firewall hands to it.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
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
// names (bench/live_memory_bench), its resident set and its file on /run (a tmpfs) come to
// about 3.75 bytes per byte of the list, and a program's own beside.
constexpr double kPerBlockedByte = 3.75;
constexpr uint64_t kProgramBytes = 4 * kMiB;
// A reverse name every instance answers itself (bogus-priv), whatever it forwards.
constexpr std::string_view kProbeName = "1.0.0.127.in-addr.arpa";
constexpr uint16_t kPTR = 12;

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

}  // namespace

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

base::Status Manager::AwaitAnswer(const base::Context& ctx, const DNSQuestion& question) {
  const auto deadline = base::Context::Clock::now() + settings_.command_timeout;
  while (!asker_->Answers(question)) {
    if (base::Context::Clock::now() > deadline) {
      return std::unexpected(base::Errorf("no DNS answer from %s port %d", question.server,
                                          static_cast<int64_t>(question.port)));
    }
    if (auto slept = supervise::SleepOrDone(ctx, settings_.poll_interval); !slept) return slept;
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

base::Status Manager::WriteTurnoverFiles(Plan& plan, Undo& undo) {
  const Instance& want = plan.want;
  // The new hosts in place, the new block list beside the old one until the restart renames
  // it.
  if (!plan.hosts_same) {
    if (auto written = WriteHosts(plan, undo); !written) return written;
  }
  std::string blocked_from = plan.files.blocked;
  if (!plan.blocked_same && !want.blocked.empty()) {
    auto staged = supervise::WritePrivateTempText(
        settings_.run_dir, std::filesystem::path(plan.files.blocked).filename().string() + ".*.tmp",
        want.blocked);
    if (!staged) return std::unexpected(staged.error());
    undo.temps.push_back(*staged);
    plan.staged_blocked = *staged;
    blocked_from = *staged;
  }
  const TurnoverPaths t = PathsOf(settings_);
  const std::string text = detail::TurnoverText(want.config.str(), {.pid = t.pid,
                                                                    .port = settings_.turnover_port,
                                                                    .blocked = plan.files.blocked,
                                                                    .blocked_from = blocked_from});
  return detail::WritePrivate(t.conf, text);
}

bool Manager::StartTurnover(const base::Context& ctx, Plan& plan, Undo& undo) {
  auto without = [&](std::string why) {
    plan.turnover = "none: " + why;
    return false;
  };
  if (auto refused = TurnoverRefused(plan)) return without(*refused);
  auto failed = [&](std::string_view what, const base::Error& error) {
    (void)EndTurnover(ctx);
    return without(std::string(what) + ": " + error.Text());
  };
  if (auto written = WriteTurnoverFiles(plan, undo); !written) {
    return failed("its files", written.error());
  }
  const TurnoverPaths t = PathsOf(settings_);
  if (auto started =
          core_.StartAndVerify(ctx, {"dnsmasq", {"--conf-file={path}"}}, t.conf, t.pid, t.conf);
      !started) {
    return failed("it did not start", started.error());
  }
  const std::string listen = detail::Values(plan.want.config.str(), "listen-address").front();
  if (auto answered = AwaitAnswer(ctx, detail::TurnoverProbe(listen, settings_.turnover_port));
      !answered) {
    return failed("it did not answer", answered.error());
  }
  const std::vector<std::string> now = detail::Values(plan.want.config.str(), "interface");
  const std::set<std::string> interfaces(now.begin(), now.end());
  if (auto turned = hooks_.turnover->TurnDNSOver(
          ctx, std::vector<std::string>(interfaces.begin(), interfaces.end()));
      !turned) {
    return failed("the firewall", turned.error());
  }
  turned_over_ = true;
  // What the first instance was asked before it lost its queries is still answered.
  (void)supervise::SleepOrDone(ctx, settings_.turnover_drain);
  plan.turnover = base::Sprintf("answered by a second instance on port %d",
                                static_cast<int64_t>(settings_.turnover_port));
  return true;
}

base::Status Manager::EndTurnover(const base::Context& ctx) {
  const TurnoverPaths t = PathsOf(settings_);
  if (hooks_.turnover != nullptr && (turned_over_ || TurnoverLeft())) {
    // The second instance keeps answering when the firewall does not turn back: a later
    // apply ends it.
    if (auto back = hooks_.turnover->TurnDNSBack(ctx); !back) return back;
    if (turned_over_) (void)supervise::SleepOrDone(ctx, settings_.turnover_drain);
    turned_over_ = false;
  }
  base::Status result = core_.StopProcess(ctx, t.pid, t.conf);
  for (const std::string* path : {&t.conf, &t.pid, &t.leases}) (void)supervise::RemoveFile(*path);
  turnover_room_.reset();
  return result;
}

}  // namespace corvane::dnsmasq
