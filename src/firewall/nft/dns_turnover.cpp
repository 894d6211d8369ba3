// The DNS turnover's two commits: the set "dns_turnover" filled with interfaces, its sets and
// chains made with it where an earlier build's table lacks them, and emptied; each checked
// by nft before it runs.
#include <string>
#include <vector>

#include "base/format.h"
#include "firewall/nft/apply.h"
#include "firewall/nft/detail/dns_turnover.h"
#include "firewall/nft/detail/run.h"
#include "host/linuxid/interface_name.h"

namespace corvane::nft {
namespace {

const std::vector<std::string> kCheckThenLoad[] = {{"-c", "-f", "-"}, {"-f", "-"}};

}  // namespace

void Applier::RememberTurnover(std::optional<uint32_t> before, bool back) {
  const std::optional<uint32_t> after = generation_ ? generation_() : std::nullopt;
  std::lock_guard lock(loaded_mu_);
  const bool one_commit = before && after && *after == *before + 1;
  if (!back) {
    // Known in force before, one commit since: that table with the set filled.
    const bool known = loaded_ && before && *before == loaded_->generation;
    turned_.reset();
    if (known && one_commit) {
      turned_ = *after;
    } else {
      loaded_.reset();
    }
    return;
  }
  // The set was filled by the turnover this applier made, or, with the loaded table still in
  // force, was empty already: emptied, the table is the loaded one again.
  const bool known = loaded_ && before && *before == turned_.value_or(loaded_->generation);
  if (known && one_commit) {
    loaded_->generation = *after;
  } else {
    loaded_.reset();
  }
  turned_.reset();
}

base::Status Applier::TurnDNSOver(const base::Context& ctx,
                                  const std::vector<std::string>& interfaces) {
  std::string elements;
  for (const std::string& name : interfaces) {
    // The interface-name rule admits nothing nft would read back otherwise between quotes.
    if (!linuxid::ValidateInterfaceName(name)) {
      return std::unexpected(
          base::Errorf("turn DNS over on interface %q: not an interface name", name));
    }
    elements += (elements.empty() ? "\"" : ", \"") + name + "\"";
  }
  if (elements.empty()) return {};
  const std::string input =
      detail::DNSTurnoverMade() +
      base::Sprintf("add element %s %s dns_turnover { %s }\n", kTableFamily, kTableName, elements);
  const std::optional<uint32_t> before = generation_ ? generation_() : std::nullopt;
  for (const std::vector<std::string>& args : kCheckThenLoad) {
    if (auto out = Output(ctx, input, args); !out) {
      RememberTurnover(before, false);
      return std::unexpected(base::Errorf("turn DNS over: %w", out.error()));
    }
  }
  RememberTurnover(before, false);
  return {};
}

base::Status Applier::TurnDNSBack(const base::Context& ctx) {
  const std::string input =
      base::Sprintf("flush set %s %s dns_turnover\n", kTableFamily, kTableName);
  const std::optional<uint32_t> before = generation_ ? generation_() : std::nullopt;
  for (const std::vector<std::string>& args : kCheckThenLoad) {
    if (auto out = Output(ctx, input, args); !out) {
      RememberTurnover(before, true);
      return std::unexpected(base::Errorf("turn DNS back: %w", out.error()));
    }
  }
  RememberTurnover(before, true);
  return {};
}

std::expected<bool, base::Error> Applier::TurnedOver(const base::Context& ctx) {
  auto listed = Output(ctx, "", {"list", "set", std::string(kTableFamily), std::string(kTableName),
                                 "dns_turnover"});
  if (!listed) {
    if (detail::IsMissingTableError(listed.error())) return false;
    return std::unexpected(base::Errorf("list DNS turnover: %w", listed.error()));
  }
  return listed->find("elements = {") != std::string::npos;
}

}  // namespace corvane::nft
