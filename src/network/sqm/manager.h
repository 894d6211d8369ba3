// The SQM manager: shapes WAN interfaces with `tc` and IFB devices from `ip`. Each policy
// gets an upload qdisc on its WAN, an ingress qdisc redirecting to its IFB device and a
// download qdisc there; interfaces that lose their policy are cleaned. Every IFB device it
// creates carries the alias "vantel-router:sqm:<wan>", and it never adopts or deletes one
// that lacks that alias. Rendering the policies is render.h's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"
#include "network/sqm/applier.h"
#include "network/sqm/artifact.h"

namespace corvane::sqm {

// The alias of the IFB device that shapes the download of `wan`.
[[nodiscard]] std::string ManagedAlias(std::string_view wan);

struct ManagerSettings {
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(15);
  std::string os_name = "linux";
};

// Keeps no state and takes no lock; the executor calls it once per plan. The runner and
// logger are borrowed and must outlive it. Its commands write no log record.
class Manager final : public Applier {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner, const base::Logger& logger);

  // Cleans each listed interface that no policy uses, then applies each policy, in order;
  // the first failure is returned and nothing is rolled back. Fails with "SQM apply is not
  // supported on %s" off Linux, before any command. The artifact's enabled flag is not
  // read: the lists decide.
  [[nodiscard]] base::Status ApplySQM(const base::Context& ctx, const Artifact& artifact) override;

 private:
  [[nodiscard]] std::expected<std::string, base::Error> RunOutput(
      const base::Context& ctx, const std::string& program, std::vector<std::string> args) const;
  [[nodiscard]] base::Status Run(const base::Context& ctx, const std::string& program,
                                 std::vector<std::string> args) const;
  [[nodiscard]] base::Status CleanupInterface(const base::Context& ctx,
                                              const std::string& interface) const;
  [[nodiscard]] base::Status ApplyPolicy(const base::Context& ctx, const Policy& policy) const;
  [[nodiscard]] base::Status EnsureIFB(const base::Context& ctx, const std::string& wan,
                                       const std::string& ifb) const;
  [[nodiscard]] base::Status ApplyQdisc(const base::Context& ctx, const std::string& device,
                                        int64_t rate_kbps, const Policy& policy) const;
  [[nodiscard]] std::expected<bool, base::Error> LinkExists(const base::Context& ctx,
                                                            const std::string& device) const;
  [[nodiscard]] std::expected<bool, base::Error> OwnedBySQM(const base::Context& ctx,
                                                            const std::string& ifb,
                                                            const std::string& wan) const;

  ManagerSettings settings_;
  executil::Runner* runner_;
  const base::Logger* logger_;
};

// Host-command failures of queue management: the command line, the status word "failed"
// (also for a command that its time limit ended), the cause and the output
// (executil::CommandError). Runs programs as executil::ProcessRunner does. Holds no state.
class FailedWordRunner final : public executil::Runner {
 public:
  [[nodiscard]] std::expected<executil::Output, base::Error> Run(
      const base::Context& ctx, const executil::Command& cmd) override;
};

}  // namespace corvane::sqm
