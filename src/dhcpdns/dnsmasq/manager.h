// The dnsmasq supervisor: makes the host match a rendered Artifact, one dnsmasq process per
// instance (inside its VRF where it names one), every text checked before anything running
// is touched and every instance put back as it was when a step fails. An instance whose main
// text and block list are what it runs on keeps running through a change of its DNS hosts
// and DHCP hosts, which it reads again from their directories; one that must restart hands
// its DNS meanwhile to a second instance on the new texts when it can. Built on the
// supervised daemon core (host/supervise); rendering is render.h's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/seams.h"
#include "dhcpdns/dnsmasq/applier.h"
#include "dhcpdns/dnsmasq/process_checker.h"
#include "dhcpdns/dnsmasq/render.h"
#include "dhcpdns/dnsmasq/turnover.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"

namespace corvane::dnsmasq {

// Where the manager keeps its files; the defaults are the daemon's.
struct ManagerSettings {
  std::string run_dir = std::string(kRunDir);
  std::string log_dir = std::string(kLogDir);  // every instance's log lies directly in it
  // The default instance's files.
  std::string config_path = std::string(kRunDir) + "/vantel-dnsmasq.conf";
  std::string pid_path = std::string(kRunDir) + "/vantel-dnsmasq.pid";
  // The directories dnsmasq reads again as its own user (render.h's kShareDir).
  std::string share_dir = std::string(kShareDir);
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
  // The port of the second instance of a turnover, and how long an instance whose queries
  // went to the other one goes on answering those it received before: long enough for an
  // upstream's answer to a query it forwarded to come back to it.
  uint16_t turnover_port = kDNSTurnoverPort;
  std::chrono::nanoseconds turnover_drain = std::chrono::milliseconds(250);
  // How long it goes on at most with the DNS-over-TCP connections it holds, which dnsmasq
  // ends by itself after 100 queries each: a connection ends where it began, not cut midway.
  std::chrono::nanoseconds turnover_tcp_drain = std::chrono::seconds(3);
  // The group of the share directories and their files; unset: dnsmasq's own (DnsmasqGroup).
  std::optional<gid_t> share_group = std::nullopt;
};

// One DNS question to an instance, asked from this host.
struct DNSQuestion {
  std::string server = {};  // an address the instance listens on
  uint16_t port = 53;
  std::string vrf = {};   // the VRF to ask inside; empty: none
  std::string name = {};  // asked for A, or for AAAA when `want` is an IPv6 address
  std::string want = {};  // an address the answer must hold; empty: any answer will do
  std::chrono::milliseconds timeout{200};
  uint16_t qtype = 0;  // another type to ask for, without `want`; 0: as above
};

// Asks an instance whether it answers, for the manager's proof that a started instance serves
// and that a change it read again is in effect. The daemon's asks over UDP.
class DNSAsker {
 public:
  virtual ~DNSAsker() = default;
  // Whether an answer came within the timeout (holding `want`, when given).
  [[nodiscard]] virtual bool Answers(const DNSQuestion& question) = 0;
};

// What the manager may borrow besides its runner, probe and logger; each may be left out.
struct ManagerHooks {
  // The firewall's turnover of the router's DNS; without one, a restart is a plain one.
  DNSTurnover* turnover = nullptr;
  // Room for a second instance of `bytes` beside everything running, held while the result
  // lives; the refusal's text when there is none. Empty: there is always room.
  std::function<std::expected<std::shared_ptr<void>, std::string>(uint64_t bytes)> room = {};
  // Null: questions go over UDP from this process.
  DNSAsker* asker = nullptr;
};

// The VRF name inside a VRF instance's id ("vrf-" + tag of the name + "-" + table), or ""
// when the id does not decode to a valid interface name.
[[nodiscard]] std::string VRFNameFromInstanceID(std::string_view id);

// Keeps nothing between calls: the files in the run and share directories are the state, so
// a restarted daemon finds its instances again. The runner, probe, logger and hooks are
// borrowed and must outlive it. No lock: applies come one at a time from the plan executor;
// ManagedProcessStatus may run beside them. Both apply operations are the plan executor's
// dnsmasq appliers.
class Manager final : public Applier,
                      public SetApplier,
                      public InForce,
                      public ProcessChecker,
                      public base::SeamReport {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
          const base::Logger& logger, ManagerHooks hooks = {});
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The default instance alone: the pattern's apply with dnsmasq's texts. Disabled, it stops
  // every instance and removes the default instance's files.
  [[nodiscard]] base::Status ApplyDNSMasq(const base::Context& ctx, bool enabled,
                                          std::string_view config) override;

  // A whole artifact. Per instance, against what its files hold and its process runs on:
  //   - nothing differs: nothing runs, not even a check;
  //   - only its DNS hosts or DHCP hosts differ, and it runs: the new lines are checked, the
  //     files written aside and renamed into its directories, which it reads again by itself
  //     (the hosts on any change, DHCP hosts that were only added) or on SIGHUP (DHCP hosts
  //     changed or removed, which empties its cache); its process, its cache but for a
  //     SIGHUP, and its leases stay. A change of hosts is proven by asking for one of them,
  //     with a SIGHUP when the reread alone did not take;
  //   - otherwise the whole text is checked (a long block list in slices) and every new file
  //     written aside, and only then is the instance stopped, its files renamed into place
  //     and it started again (the DHCP instance before the default one). A running default
  //     instance first hands its DNS to a second one on the new texts (DNS only,
  //     settings.turnover_port, through the firewall's turnover), which answers until the
  //     restarted one does, each keeping its TCP connections until they end (up to
  //     settings.turnover_tcp_drain); one that ends meanwhile turns the DNS back at once.
  //     Without a turnover, room for the second instance or a second instance that starts,
  //     the restart is a plain one.
  // A log record says per instance which happened and why. Instances no longer wanted are
  // stopped and their files removed. A turnover an earlier process left (its second
  // instance, its files, the firewall's set filled) is ended first, and what a killed
  // change wrote aside removed. A write that fails stops nothing; a previous instance that
  // does not stop ends the apply as it stands; any other failure after the checks puts
  // every instance back as it was (files, processes, what it read again), and the error
  // says whether that worked. A disabled artifact stops everything and removes the files of
  // every instance found.
  [[nodiscard]] base::Status ApplyDNSMasqSet(const base::Context& ctx,
                                             const Artifact& artifact) override;

  // Whether every instance of `artifact` (enabled) runs already: its files hold its texts,
  // compared part by part without making them whole, and its pid file names a live process
  // proven ours; and no other instance's files are there, nor a second instance's.
  [[nodiscard]] bool ArtifactInForce(const Artifact& artifact) override;
  // The texts (main and block list) of the instances of `artifact` that would restart, and
  // the files the running ones among them were started on.
  [[nodiscard]] RestartBytes RestartOf(const Artifact& artifact) override;

  // Stops every managed dnsmasq, a turnover's second instance and the additional instances
  // first, and removes their pid files.
  [[nodiscard]] base::Status Stop(const base::Context& ctx);

  // The default instance's process; the other instances are not reported.
  [[nodiscard]] ProcessStatus ManagedProcessStatus() override {
    return core_.ManagedProcessStatus();
  }

  // "firewall turnover" and "memory room" for the hooks it was built without: a restart
  // then leaves the router's DNS unanswered meanwhile, or starts the second instance
  // whatever the memory left.
  [[nodiscard]] std::vector<std::string> MissingSeams() const override;

  // The records of one apply (detail/manager_state.h).
  struct InstanceState;
  struct Plan;
  struct Undo;
  class TurnoverWatch;

 private:
  // manager.cpp: the instances, their files and processes.
  [[nodiscard]] base::Status EnsureDirs() const;
  [[nodiscard]] base::Status EnsureShareDirs(const Instance& instance) const;
  [[nodiscard]] std::expected<std::vector<Instance>, base::Error> Discover() const;
  [[nodiscard]] std::expected<std::vector<InstanceState>, base::Error> Snapshot() const;
  [[nodiscard]] std::vector<Instance> Normalize(const Artifact& artifact) const;
  [[nodiscard]] base::Status ValidatePaths(const Instance& instance) const;
  [[nodiscard]] base::Status StopInstance(const base::Context& ctx, const Instance& instance);
  [[nodiscard]] base::Status StartInstance(const base::Context& ctx, const Instance& instance);
  [[nodiscard]] base::Status Signal(const base::Context& ctx, const Instance& instance,
                                    std::string_view signal);
  [[nodiscard]] base::Status RemoveFilesOf(const Instance& instance) const;
  [[nodiscard]] base::Status RemoveAll() const;
  // The files a change that was killed wrote aside or kept as backups, removed: only an
  // apply writes them, and applies come one at a time.
  void RemoveWrittenAside() const;
  // manager_plan.cpp: what each instance needs, and the checks.
  [[nodiscard]] std::expected<std::vector<Plan>, base::Error> PlanOf(
      const std::vector<Instance>& instances, const std::vector<InstanceState>& states);
  // Whether nothing is to be done: every instance found is wanted and needs no change, and no
  // second instance of a turnover is left.
  [[nodiscard]] bool InForce(const std::vector<InstanceState>& states,
                             const std::vector<Plan>& plans) const;
  [[nodiscard]] base::Status Check(const base::Context& ctx, const Plan& plan) const;
  // manager_change.cpp: the changes and their undo.
  [[nodiscard]] base::Status ApplyInstances(const base::Context& ctx,
                                            const std::vector<InstanceState>& states,
                                            std::vector<Plan>& plans);
  [[nodiscard]] base::Status Reread(const base::Context& ctx, Plan& plan, Undo& undo);
  [[nodiscard]] base::Status ProveHosts(const base::Context& ctx, const Plan& plan);
  [[nodiscard]] base::Status Restart(const base::Context& ctx,
                                     const std::vector<InstanceState>& states,
                                     const std::vector<Plan*>& restarts,
                                     const std::vector<const InstanceState*>& stale, Undo& undo);
  void TakeDNSBack(const base::Context& ctx, const Plan& served);
  // The files of a restart written aside (a path to remove where a text is empty), and each
  // renamed onto its path, or only the one at `only`.
  [[nodiscard]] base::Status Stage(Plan& plan, Undo& undo);
  [[nodiscard]] base::Status StageDHCPHosts(Plan& plan, Undo& undo);
  [[nodiscard]] base::Status StageFile(Plan& plan, const std::string& path,
                                       const base::SharedText& text, bool hidden, Undo& undo);
  [[nodiscard]] base::Status Activate(Plan& plan, Undo& undo, std::string_view only = {});
  // What an apply that ends as it stands leaves: the files aside removed, the files in
  // place kept without their backups.
  static void Abandon(Undo& undo);
  [[nodiscard]] base::Status WriteHosts(Plan& plan, Undo& undo);
  [[nodiscard]] base::Status Kept(const std::string& path, bool hidden, Undo& undo) const;
  [[nodiscard]] base::Status Restore(Undo& undo);
  void CleanupStale(const std::vector<const InstanceState*>& stale);
  // manager_turnover.cpp: the second instance that answers meanwhile.
  // Why `plan`'s instance restarts without a second instance, or nothing, with the room for
  // it then held.
  [[nodiscard]] std::optional<std::string> TurnoverRefused(const Plan& plan);
  // Its text written, and the new hosts of `plan` put in place for it to read.
  [[nodiscard]] base::Status StageTurnover(Plan& plan, Undo& undo);
  [[nodiscard]] bool StartTurnover(const base::Context& ctx, Plan& plan);
  [[nodiscard]] base::Status EndTurnover(const base::Context& ctx);
  // A turnover an earlier process left (a second instance, its files, or, asked once a
  // process, the firewall's set filled) ended.
  [[nodiscard]] base::Status EndLeftover(const base::Context& ctx);
  [[nodiscard]] bool TurnoverLeft() const;
  [[nodiscard]] base::Status AwaitAnswer(const base::Context& ctx, const DNSQuestion& question);
  // Waits while the instance `pid` holds connections (its children), up to the TCP drain.
  void AwaitConnectionsEnd(const base::Context& ctx, int64_t pid);

  ManagerSettings settings_;
  const base::Logger* logger_;
  ManagerHooks hooks_;
  std::unique_ptr<DNSAsker> own_asker_;  // when the hooks lend none
  DNSAsker* asker_;
  supervise::Supervisor core_;
  // The group of the share directories, looked up on first use.
  [[nodiscard]] gid_t ShareGroup() const;
  mutable std::optional<gid_t> share_group_;
  // While a turnover runs: the room held for its second instance, whether the router's DNS
  // is turned over to it, and the watch on it.
  std::shared_ptr<void> turnover_room_;
  bool turned_over_ = false;
  std::unique_ptr<TurnoverWatch> watch_;
  bool leftover_checked_ = false;
};

}  // namespace corvane::dnsmasq
