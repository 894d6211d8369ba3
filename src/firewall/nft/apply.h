// The firewall's writer of live nftables state: replaces the managed table "inet vantel"
// in one transaction (putting the old one back when that fails), unless the kernel holds
// exactly the table asked for already; updates its two runtime protection sets, and lists
// its rule counters. Rendering the text is render.h's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/seams.h"
#include "dhcpdns/dnsmasq/turnover.h"
#include "firewall/nft/applier.h"
#include "firewall/nft/protection_set_enforcer.h"
#include "host/executil/runner.h"
#include "observability/metrics/rule_counter_reader.h"

namespace corvane::nft {

inline constexpr std::string_view kTableFamily = "inet";
inline constexpr std::string_view kTableName = "vantel";
inline constexpr std::string_view kProtectionSetV4 = "protection_block_v4";
inline constexpr std::string_view kProtectionSetV6 = "protection_block_v6";

// The time limit of one nft run, as the daemon builds the applier: `floor` for a run
// without input (a listing, a deletion), and for a run that checks or loads a table the
// floor plus `per_mebibyte` for each MiB of its input, at most `ceiling`. nft takes
// seconds per MiB of a large table on a busy router, so a fixed limit would fail a valid
// configuration there.
struct RunLimits {
  std::chrono::nanoseconds floor = std::chrono::seconds(10);
  std::chrono::nanoseconds per_mebibyte = std::chrono::seconds(30);
  std::chrono::nanoseconds ceiling = std::chrono::minutes(5);
};
inline constexpr RunLimits kRunLimits{};
// The limit of a run with `input_bytes` of standard input; never below the floor, even
// with a ceiling set lower.
[[nodiscard]] std::chrono::nanoseconds RunLimit(const RunLimits& limits, size_t input_bytes);
// Output kept of one nft run. A whole table listing (the backup of an apply, the counters)
// must fit: output reaching it fails the run rather than being cut.
inline constexpr size_t kNftOutputLimit = size_t{256} << 20;

// The kernel's nftables ruleset generation in this process's network namespace, which
// grows with every committed change of any table: asked for over netlink (NFT_MSG_GETGEN),
// without an nft run. Nothing when it cannot be read.
[[nodiscard]] std::optional<uint32_t> ReadRulesetGeneration();
using RulesetGeneration = std::function<std::optional<uint32_t>()>;

// Runs nft with `args` (without the program name), `input` on its standard input (empty:
// no input). Gives nft's standard output and error as written, or the host-command error
// (executil::CommandContextError) whose text carries that output.
using NftCommand = std::function<std::expected<std::string, base::Error>(
    const base::Context& ctx, std::string_view input, const std::vector<std::string>& args)>;

// Calls may run at once from any threads: each runs its own nft processes and the kernel
// serialises their transactions. Keeps only what it last loaded: the text's digest and the
// kernel's generation right after that load. The logger and the runner must outlive the
// applier.
class Applier final : public FirewallApplier,
                      public FirewallInForce,
                      public dnsmasq::DNSTurnover,
                      public ProtectionSetEnforcer,
                      public metrics::RuleCounterReader,
                      public base::SeamReport {
 public:
  // Runs `nft` through `runner` (ExecCommand).
  Applier(const base::Logger& logger, executil::Runner& runner, RunLimits limits = kRunLimits);
  // Runs every nft command through `command` instead; it may forward to ExecCommand. The
  // generation is read through `generation`; null, it is never known, and every apply
  // loads.
  Applier(const base::Logger& logger, executil::Runner& runner, NftCommand command,
          RunLimits limits = kRunLimits, RulesetGeneration generation = {});

  // Replaces the table with `ruleset` (the old table's deletion and the new text in one
  // input, checked with `nft -c` first). When loading fails, the table listed before is
  // loaded back in one transaction, under a context of its own so that a cancelled caller
  // still gets it back; with no table before, a partly created one is deleted. Errors:
  // "nftables ruleset is empty", "list current nftables table: ...", "check nftables
  // ruleset: ..." (nothing changed), "apply nftables ruleset: ..." and "apply nftables
  // ruleset: ...; restore previous nftables table failed: ...".
  //
  // When the kernel holds exactly the table `ruleset` makes (RulesetInForce), nothing runs:
  // a change that leaves the ruleset as it is needs neither the listing, the check nor the
  // load, each of which takes nft tens of megabytes with a large ruleset.
  [[nodiscard]] base::Status ApplyRuleset(const base::Context& ctx,
                                          std::string_view ruleset) override;

  // Whether `ruleset` is the text this applier loaded last, in a load that was the only
  // change of the kernel's ruleset then, and the kernel's generation has not moved since
  // (no table of anyone's, the protection sets included, changed).
  [[nodiscard]] bool RulesetInForce(std::string_view ruleset) override;

  // "ruleset generation" when it was built without a reader of it: every apply then loads
  // the table again, even one the kernel holds already.
  [[nodiscard]] std::vector<std::string> MissingSeams() const override;

  // The DNS turnover: adds `interfaces` to the table's set "dns_turnover" in one checked
  // update, and empties it. A table this applier loaded stays known as in force across a
  // turnover and its end, which leave it as it was. Errors: "turn DNS over on interface
  // %q: not an interface name" (nothing run), "turn DNS over: ..." and "turn DNS back: ...",
  // the latter two carrying nft's message (a table without the set, say).
  [[nodiscard]] base::Status TurnDNSOver(const base::Context& ctx,
                                         const std::vector<std::string>& interfaces) override;
  [[nodiscard]] base::Status TurnDNSBack(const base::Context& ctx) override;
  // Errors: "list DNS turnover: ..." (a missing table or set is none turned over).
  [[nodiscard]] std::expected<bool, base::Error> TurnedOver(const base::Context& ctx) override;

  // Adds addresses or prefixes to kProtectionSetV4 or kProtectionSetV6 in one checked
  // update; an element that another one of the request covers is left out. Refused with
  // no command run: "unsupported nftables protection set %q", "elements[2]: must not be
  // multicast", "elements[0]: IPv6 value does not belong in protection_block_v4",
  // "nftables protection set elements are required". Then "check nftables protection set
  // update: ..." or "apply nftables protection set update: ...".
  [[nodiscard]] base::Status AddProtectionSetElements(
      const base::Context& ctx, std::string_view set_name,
      const std::vector<std::string>& elements) override;
  // The same checks and errors; each element must be named as the set holds it.
  [[nodiscard]] base::Status DeleteProtectionSetElements(
      const base::Context& ctx, std::string_view set_name,
      const std::vector<std::string>& elements) override;

  // The table's counted rules (ParseCounters of `nft -j list table inet vantel`). Errors:
  // "list nftables counters: ..." (also when there is no table) and ParseCounters' own.
  [[nodiscard]] std::expected<std::vector<metrics::RuleCounter>, base::Error> ListCounters(
      const base::Context& ctx) override;

  // The default command: logs "running nft command" at DEBUG with the arguments (never
  // the input) and runs nft under `ctx` limited to RunLimit of the input's length. A run
  // that times out is logged at WARN as "nft command timed out" with its arguments, the
  // input's length and the limit.
  [[nodiscard]] std::expected<std::string, base::Error> ExecCommand(
      const base::Context& ctx, std::string_view input, const std::vector<std::string>& args);

 private:
  struct Table {
    std::string backup;  // the listing and one line end
    bool exists = false;
  };

  [[nodiscard]] std::expected<std::string, base::Error> Output(
      const base::Context& ctx, std::string_view input, const std::vector<std::string>& args);
  [[nodiscard]] std::expected<Table, base::Error> CurrentTable(const base::Context& ctx);
  [[nodiscard]] base::Status RestorePreviousTable(const Table& previous);
  [[nodiscard]] base::Status DeleteTableIfExists(const base::Context& ctx);
  [[nodiscard]] base::Status UpdateProtectionSetElements(const base::Context& ctx,
                                                         std::string_view action,
                                                         std::string_view set_name,
                                                         const std::vector<std::string>& elements);

  // What the last load left in the kernel.
  struct Loaded {
    std::string digest;  // SHA-256 of the ruleset text
    size_t size = 0;
    uint32_t generation = 0;
  };
  // After a load that began at generation `before`: kept when the load was the only
  // commit since then, forgotten otherwise.
  void RememberLoad(std::string_view ruleset, std::optional<uint32_t> before);
  void ForgetLoad();
  // One commit of the turnover's set that began at generation `before`, moving the table
  // known in force to the generation it leaves when `back` (the set empty again), or
  // forgetting it.
  void RememberTurnover(std::optional<uint32_t> before, bool back);

  const base::Logger& logger_;
  executil::Runner& runner_;
  NftCommand command_;
  RunLimits limits_;
  RulesetGeneration generation_;
  std::mutex loaded_mu_;
  std::optional<Loaded> loaded_;  // guarded by loaded_mu_
  // While the turnover's set holds interfaces: the generation its filling left, when the
  // table was the loaded one before it. Guarded by loaded_mu_.
  std::optional<uint32_t> turned_;
};

}  // namespace corvane::nft
