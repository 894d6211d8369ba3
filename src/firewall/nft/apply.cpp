/*
 * Replaces the managed nftables table through nft runs and puts the old one back when a load
 * fails. An apply first asks whether the same text is still in force, then lists the current table
 * as a backup, checks the new input, loads it and records the result. That record pairs the text's
 * digest with the kernel generation after the load; it is shared between calls under loaded_mu_
 * and dropped before a new attempt starts. Commands pass through Output, which uses the injected
 * command or ExecCommand with a time limit scaled to the input.
 */
#include "firewall/nft/apply.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "firewall/nft/counters.h"
#include "firewall/nft/detail/run.h"
#include "host/executil/command_error.h"

namespace corvane::nft {
namespace {

std::vector<std::string> TableArgs(std::string_view verb) {
  return {std::string(verb), "table", std::string(kTableFamily), std::string(kTableName)};
}

const std::vector<std::string> kCheckArgs = {"-c", "-f", "-"};
const std::vector<std::string> kLoadArgs = {"-f", "-"};

// The SHA-256 of `text`, raw; empty when OpenSSL fails, which then matches nothing.
std::string Digest(std::string_view text) {
  // Sized for the largest digest OpenSSL can write, then cut to the length it reports.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_sha256(), nullptr) != 1) {
    return "";
  }
  digest.resize(size);
  return digest;
}

std::string DeleteTableLine() {
  return base::Sprintf("delete table %s %s\n", kTableFamily, kTableName);
}

}  // namespace

// With the default limits, 2 MiB of input gives 10 s + 2 * 30 s = 70 s, and from about 9.7 MiB on
// the 5 minute ceiling applies.
std::chrono::nanoseconds RunLimit(const RunLimits& limits, size_t input_bytes) {
  constexpr double kMebibyte = 1024.0 * 1024.0;
  const double grown = static_cast<double>(limits.per_mebibyte.count()) *
                       (static_cast<double>(input_bytes) / kMebibyte);
  // A ceiling configured below the floor is raised to it.
  const auto ceiling = std::max(limits.floor, limits.ceiling);
  // Compared as doubles first: a huge input must not overflow the nanoseconds.
  if (static_cast<double>(limits.floor.count()) + grown >= static_cast<double>(ceiling.count())) {
    return ceiling;
  }
  return limits.floor + std::chrono::nanoseconds(static_cast<int64_t>(grown));
}

Applier::Applier(const base::Logger& logger, executil::Runner& runner, RunLimits limits)
    : Applier(logger, runner, NftCommand{}, limits, ReadRulesetGeneration) {}

Applier::Applier(const base::Logger& logger, executil::Runner& runner, NftCommand command,
                 RunLimits limits, RulesetGeneration generation)
    : logger_(logger),
      runner_(runner),
      command_(std::move(command)),
      limits_(limits),
      generation_(std::move(generation)) {}

std::vector<std::string> Applier::MissingSeams() const {
  if (!generation_) return {"ruleset generation"};
  return {};
}

bool Applier::RulesetInForce(std::string_view ruleset) {
  std::lock_guard lock(loaded_mu_);
  // The length is compared first, so that a text of another size costs neither a generation read
  // nor a hash.
  if (!loaded_ || loaded_->size != ruleset.size() || !generation_) return false;
  const std::optional<uint32_t> now = generation_();
  // The digest comes last because it walks the whole text; a moved generation already settles the
  // answer.
  return now && *now == loaded_->generation && Digest(ruleset) == loaded_->digest;
}

void Applier::RememberLoad(std::string_view ruleset, std::optional<uint32_t> before) {
  const std::optional<uint32_t> after = generation_ ? generation_() : std::nullopt;
  std::lock_guard lock(loaded_mu_);
  turned_.reset();  // a table loaded has its turnover set empty
  // One commit, the load's own: what the kernel holds is exactly that text's table.
  if (before && after && *after == *before + 1) {
    loaded_ = Loaded{.digest = Digest(ruleset), .size = ruleset.size(), .generation = *after};
  } else {
    loaded_.reset();
  }
}

void Applier::ForgetLoad() {
  std::lock_guard lock(loaded_mu_);
  loaded_.reset();
  turned_.reset();
}

std::expected<std::string, base::Error> Applier::ExecCommand(const base::Context& ctx,
                                                             std::string_view input,
                                                             const std::vector<std::string>& args) {
  const std::chrono::nanoseconds limit = RunLimit(limits_, input.size());
  auto out = detail::RunLogged(
      logger_, "running nft command", runner_, ctx, limit, kNftOutputLimit,
      executil::Command{
          .name = "nft",
          .args = args,
          .input = input.empty() ? std::nullopt : std::optional<std::string>(input),
      });
  // The timeout is logged here with the input's size and limit; the error itself still goes back
  // to the caller unchanged.
  if (!out && base::Is(out.error(), base::kDeadlineExceeded)) {
    logger_.Warn("nft command timed out", {{"args", executil::CommandLine("nft", args)},
                                           {"input_bytes", static_cast<int64_t>(input.size())},
                                           {"limit", limit}});
  }
  return out;
}

std::expected<std::string, base::Error> Applier::Output(const base::Context& ctx,
                                                        std::string_view input,
                                                        const std::vector<std::string>& args) {
  if (command_) return command_(ctx, input, args);
  return ExecCommand(ctx, input, args);
}

std::expected<Applier::Table, base::Error> Applier::CurrentTable(const base::Context& ctx) {
  auto out = Output(ctx, "", TableArgs("list"));
  if (!out) {
    // A missing table is the normal state before a first apply, so it yields exists = false rather
    // than an error.
    if (detail::IsMissingTableError(out.error())) return Table{};
    return std::unexpected(base::Errorf("list current nftables table: %w", out.error()));
  }
  const std::string_view listing = base::TrimSpace(*out);
  if (listing.empty()) return Table{};
  return Table{.backup = std::string(listing) + "\n", .exists = true};
}

base::Status Applier::ApplyRuleset(const base::Context& ctx, std::string_view ruleset) {
  if (base::TrimSpace(ruleset).empty()) {
    return std::unexpected(base::Error("nftables ruleset is empty"));
  }
  if (RulesetInForce(ruleset)) return {};
  // Forgotten before anything runs, so that a failure at any later step leaves no stale record;
  // the next apply then goes through the full sequence.
  ForgetLoad();
  // Must come before the load: this listing is the backup, and it carries the live set elements
  // that the ruleset text lacks.
  auto previous = CurrentTable(ctx);
  if (!previous) return std::unexpected(previous.error());
  // The old table's deletion travels with the new table: both take effect, or neither.
  const std::string input =
      previous->exists ? DeleteTableLine() + std::string(ruleset) : std::string(ruleset);
  // The check gets the same input as the load, deletion line included, so nft judges the new text
  // as a replacement of the old table.
  if (auto checked = Output(ctx, input, kCheckArgs); !checked) {
    return std::unexpected(base::Errorf("check nftables ruleset: %w", checked.error()));
  }
  // Read after the check and right before the load, to keep short the span in which someone else's
  // commit would stop the load from being remembered.
  const std::optional<uint32_t> before = generation_ ? generation_() : std::nullopt;
  auto applied = Output(ctx, input, kLoadArgs);
  if (applied) {
    RememberLoad(ruleset, before);
    return {};
  }
  if (auto restored = RestorePreviousTable(*previous); !restored) {
    return std::unexpected(
        base::Errorf("apply nftables ruleset: %w; restore previous nftables table failed: %v",
                     applied.error(), restored.error()));
  }
  return std::unexpected(base::Errorf("apply nftables ruleset: %w", applied.error()));
}

base::Status Applier::RestorePreviousTable(const Table& previous) {
  // Not the caller's context: a caller that gave up still gets its table back. Long enough
  // for the listing, a deletion and the load of the backup, each within its own limit.
  const base::Context ctx = base::Context::Background().WithTimeout(
      limits_.floor * 2 + RunLimit(limits_, previous.backup.size() + DeleteTableLine().size()));
  // With no earlier table, going back means having none.
  if (!previous.exists) {
    if (auto deleted = DeleteTableIfExists(ctx); !deleted) {
      return std::unexpected(
          base::Errorf("remove partially applied nftables table: %w", deleted.error()));
    }
    return {};
  }
  // The backup replaces whatever table is there in one transaction, so that a failing
  // load leaves that table in force instead of none.
  std::string input = previous.backup;
  // Listed afresh instead of relying on the backup's existence: the table may have gone since, and
  // nft refuses a whole input that deletes a table which isn't there.
  auto listed = Output(ctx, "", TableArgs("list"));
  if (listed && !base::TrimSpace(*listed).empty()) {
    input = DeleteTableLine() + input;
  } else if (!listed && !detail::IsMissingTableError(listed.error())) {
    // Without knowing whether a table exists, neither form of the input can be chosen, so the
    // restore stops before changing anything.
    return std::unexpected(base::Errorf("list existing nftables table: %w", listed.error()));
  }
  if (auto loaded = Output(ctx, input, kLoadArgs); !loaded) {
    return std::unexpected(loaded.error());
  }
  return {};
}

base::Status Applier::DeleteTableIfExists(const base::Context& ctx) {
  // Listing first makes an absent table count as success, with no delete run.
  if (auto listed = Output(ctx, "", TableArgs("list")); !listed) {
    if (detail::IsMissingTableError(listed.error())) return {};
    return std::unexpected(base::Errorf("list existing nftables table: %w", listed.error()));
  }
  if (auto deleted = Output(ctx, "", TableArgs("delete")); !deleted) {
    return std::unexpected(base::Errorf("delete existing nftables table: %w", deleted.error()));
  }
  return {};
}

std::expected<std::vector<metrics::RuleCounter>, base::Error> Applier::ListCounters(
    const base::Context& ctx) {
  std::vector<std::string> args = TableArgs("list");
  // GCC 12 -O3 reports a false null dereference inside std::string for this insert.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
  args.insert(args.begin(), "-j");
#pragma GCC diagnostic pop
  // Unlike in CurrentTable, a missing table is an error here, not an empty result.
  auto out = Output(ctx, "", args);
  if (!out) return std::unexpected(base::Errorf("list nftables counters: %w", out.error()));
  return ParseCounters(*out);
}

}  // namespace corvane::nft
