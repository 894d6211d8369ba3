// The dnsmasq supervisor: makes the host match a rendered Artifact, one dnsmasq process per
// instance (inside its VRF where it names one), every configuration checked before anything
// running is touched and every instance put back as it was when a step fails. Built on the
// supervised daemon core (host/supervise); rendering is render.h's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "dhcpdns/dnsmasq/process_checker.h"
#include "dhcpdns/dnsmasq/render.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"
#include "router/apply/appliers.h"

namespace corvane::dnsmasq {

// Where the manager keeps its files; the defaults are the daemon's.
struct ManagerSettings {
  std::string run_dir = std::string(kRunDir);
  std::string log_dir = std::string(kLogDir);  // every instance's log lies directly in it
  // The default instance's files.
  std::string config_path = std::string(kRunDir) + "/vantel-dnsmasq.conf";
  std::string pid_path = std::string(kRunDir) + "/vantel-dnsmasq.pid";
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
};

// The VRF name inside a VRF instance's id ("vrf-" + tag of the name + "-" + table), or ""
// when the id does not decode to a valid interface name.
[[nodiscard]] std::string VRFNameFromInstanceID(std::string_view id);

// Keeps nothing between calls: the files in the run directory are the state, so a
// restarted daemon finds its instances again. The runner, probe and logger are borrowed
// and must outlive it. No lock: applies come one at a time from the plan executor;
// ManagedProcessStatus may run beside them. Both apply operations are the plan executor's
// dnsmasq appliers.
class Manager final : public apply::DNSMasqApplier,
                      public apply::DNSMasqSetApplier,
                      public apply::DNSMasqInForce,
                      public ProcessChecker {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
          const base::Logger& logger);

  // The default instance alone: the pattern's apply with dnsmasq's texts. Disabled, it stops
  // every instance and removes the default instance's configuration and lease files.
  [[nodiscard]] base::Status ApplyDNSMasq(const base::Context& ctx, bool enabled,
                                          std::string_view config) override;

  // A whole artifact: every instance is checked, the previous instances stopped (also those
  // no longer wanted), the new files renamed into place and one dnsmasq started per
  // instance, default first and then by id. A failed rename or start restores every
  // instance as it was, and the error says whether that worked. A disabled artifact stops
  // everything and removes the files of every instance found. An artifact the host runs
  // already (ArtifactInForce) runs nothing: neither a check nor a restart, whose copy of a
  // long block list and whose parse of it take tens of megabytes.
  [[nodiscard]] base::Status ApplyDNSMasqSet(const base::Context& ctx,
                                             const Artifact& artifact) override;

  // Whether every instance of `artifact` (enabled) runs already: its configuration file
  // holds its text, compared part by part without making it whole, and its pid file names
  // a live process proven ours on that file; and no other instance's files are there.
  [[nodiscard]] bool ArtifactInForce(const Artifact& artifact) override;
  // The sizes of the configuration files of the instances whose proven process runs.
  [[nodiscard]] uint64_t RunningTextBytes() override;

  // Stops every managed dnsmasq, the additional instances first, and removes their pid files.
  [[nodiscard]] base::Status Stop(const base::Context& ctx);

  // The default instance's process; the other instances are not reported.
  [[nodiscard]] ProcessStatus ManagedProcessStatus() override {
    return core_.ManagedProcessStatus();
  }

 private:
  struct InstanceState;
  [[nodiscard]] base::Status EnsureDirs() const;
  [[nodiscard]] std::expected<std::vector<Instance>, base::Error> Discover() const;
  [[nodiscard]] std::expected<std::vector<InstanceState>, base::Error> Snapshot() const;
  [[nodiscard]] std::vector<Instance> Normalize(const Artifact& artifact) const;
  [[nodiscard]] base::Status ValidatePaths(const Instance& instance) const;
  [[nodiscard]] bool InForce(const std::vector<Instance>& instances);
  [[nodiscard]] base::Status StopInstance(const base::Context& ctx, const Instance& instance);
  [[nodiscard]] base::Status StartInstance(const base::Context& ctx, const Instance& instance);
  [[nodiscard]] base::Status RestoreStates(const std::vector<InstanceState>& states);
  [[nodiscard]] base::Status RemoveAll() const;
  void CleanupStale(const std::vector<InstanceState>& states, const std::vector<Instance>& applied);
  [[nodiscard]] base::Status ApplyInstances(const base::Context& ctx,
                                            const std::vector<Instance>& instances);

  ManagerSettings settings_;
  const base::Logger* logger_;
  supervise::Supervisor core_;
};

}  // namespace corvane::dnsmasq
