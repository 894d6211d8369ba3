/*
 * Turns a diagnostic request into a bounded ping, traceroute, dig or tcpdump command, runs it and
 * reports what came of it. Run has BuildCommand check the request and settle the arguments, counts
 * and time limit first, so a refused request starts no process. The plan then goes to the caller's
 * runner or to a local one, and the output is copied into the result up to a limit. An error
 * return means the request was refused; a command that fails or times out still gives a result,
 * with status "failed".
 */
#include "diagnostics/diagnostics.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"

namespace corvane::diagnostics {
namespace {

using base::Fail;

// Unicode white space, or a control character of U+0000-U+001F or U+007F-U+009F.
bool HasBlankOrControl(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that does not decode is stepped over alone: n = 1 keeps the loop moving, and cp = -1
    // keeps it out of the test below.
    if (n <= 0) {
      n = 1;
      cp = -1;
    }
    if (cp >= 0 && (base::IsUnicodeSpace(static_cast<char32_t>(cp)) || cp <= 0x1F ||
                    (cp >= 0x7F && cp <= 0x9F))) {
      return true;
    }
    p += n;
    left -= n;
  }
  return false;
}

// One final dot is dropped first, so "example.com." passes while "example.com.." leaves an empty
// label and fails. No label may begin with a hyphen, which also keeps a target from being read as
// an option by the tools that get it as a bare argument.
bool ValidHostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  for (const std::string_view label : base::Split(name, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (!std::ranges::all_of(label, [](char c) { return base::IsAsciiAlnum(c) || c == '-'; })) {
      return false;
    }
  }
  return true;
}

// The pattern is compiled once, on the first call, and shared by later ones; C++ makes that
// initialisation thread-safe.
const RE2& InterfacePattern() {
  static const RE2 pattern("^[A-Za-z0-9_.:-]{1,64}$");
  return pattern;
}

std::string Decimal(int64_t value) { return std::to_string(value); }

}  // namespace

// Zero stands for "not given" and takes the fallback, which is not clamped. Other values are
// forced into 1 to max: for ping's fallback 3 and max 5, a count of 0 gives 3, -4 gives 1 and 9
// gives 5.
int64_t BoundedInt(int64_t value, int64_t fallback, int64_t max) {
  if (value == 0) return fallback;
  return std::clamp<int64_t>(value, 1, max);
}

std::expected<std::string, base::Error> ValidateTarget(std::string_view raw) {
  const std::string_view target = base::TrimSpace(raw);
  if (target.empty()) return Fail("target is required");
  if (target.size() > 253) return Fail("target is too long");
  if (HasBlankOrControl(target)) {
    return Fail("target must not contain whitespace or control characters");
  }
  // Addresses are tried before names because the colons of an IPv6 address would fail
  // ValidHostName.
  if (netaddr::ParseAddr(target)) return std::string(target);
  if (!ValidHostName(target)) return Fail("target must be a hostname or IP address");
  return std::string(target);
}

std::expected<std::string, base::Error> ValidateInterface(std::string_view raw) {
  const std::string_view name = base::TrimSpace(raw);
  if (name.empty()) return Fail("interface is required");
  if (!RE2::FullMatch(name, InterfacePattern()) || name.find("..") != std::string_view::npos ||
      netaddr::ParseAddr(name)) {
    return Fail("interface name is invalid");
  }
  return std::string(name);
}

std::expected<CommandPlan, base::Error> BuildCommand(const Request& request) {
  CommandPlan plan;
  plan.tool = std::string(base::TrimSpace(request.tool));
  if (plan.tool == "ping" || plan.tool == "traceroute" || plan.tool == "dns_lookup") {
    auto target = ValidateTarget(request.target);
    if (!target) return std::unexpected(target.error());
    plan.target = std::move(*target);
  }
  if (plan.tool == "ping") {
    plan.count = BoundedInt(request.count, 3, 5);
    // Three seconds for each probe and two to spare: the default count of 3 gives 11 seconds, the
    // largest, 5, gives 17.
    plan.duration_seconds = 3 * plan.count + 2;
    plan.time_limit = std::chrono::seconds(plan.duration_seconds);
    plan.command = "ping";
    plan.args = {"-c", Decimal(plan.count), "-W", "2", plan.target};
  } else if (plan.tool == "traceroute") {
    // For traceroute the count is the highest number of hops, not of probes; the time limit stays
    // at 20 seconds whatever it is.
    plan.count = BoundedInt(request.count, 20, 30);
    plan.duration_seconds = 20;
    plan.time_limit = std::chrono::seconds(20);
    plan.command = "traceroute";
    plan.args = {"-m", Decimal(plan.count), "-w", "2", plan.target};
  } else if (plan.tool == "dns_lookup") {
    plan.count = 1;
    plan.duration_seconds = 8;
    plan.time_limit = std::chrono::seconds(8);
    plan.command = "dig";
    plan.args = {"+time=3", "+tries=1"};
    // A blank resolver adds no @server argument, so dig uses the system's own. A refused one is
    // reported with a prefix, as in "resolver target is too long", to tell it from the lookup
    // target.
    if (!base::TrimSpace(request.resolver).empty()) {
      auto resolver = ValidateTarget(request.resolver);
      if (!resolver) return std::unexpected(base::Errorf("resolver %w", resolver.error()));
      plan.args.push_back("@" + *resolver);
    }
    plan.args.push_back(plan.target);
  } else if (plan.tool == "packet_capture") {
    auto name = ValidateInterface(request.interface);
    if (!name) return std::unexpected(name.error());
    plan.interface = std::move(*name);
    plan.count = BoundedInt(request.count, 25, 100);
    plan.duration_seconds = BoundedInt(request.duration_seconds, 10, 30);
    // tcpdump is not told the duration. It ends by itself after count packets; on a quiet
    // interface the time limit, two seconds past the duration, is what bounds it.
    plan.time_limit = std::chrono::seconds(plan.duration_seconds + 2);
    plan.command = "tcpdump";
    plan.args = {"-i", plan.interface, "-c", Decimal(plan.count), "-nn", "-tt"};
  } else {
    return std::unexpected(base::Errorf("unsupported diagnostic tool %q", plan.tool));
  }
  return plan;
}

std::string StableRunID(std::string_view tool, base::Time started_at, std::string_view subject) {
  std::string part(subject);
  std::ranges::replace_if(
      part, [](char c) { return c == '.' || c == ':' || c == '/' || c == ' '; }, '-');
  return base::Sprintf("diagnostic-%s-%d-%s", tool, started_at.UnixNanos(), part);
}

std::expected<Result, base::Error> Run(const base::Context& ctx, CommandRunner* runner,
                                       const NowFunc& now, const Request& request) {
  auto plan = BuildCommand(request);
  if (!plan) return std::unexpected(plan.error());
  OSRunner os_runner;
  // The caller keeps ownership of its runner; the local one serves when the pointer is null and
  // lives until Run returns.
  CommandRunner& run_with = runner != nullptr ? *runner : os_runner;
  auto clock = [&now] { return now ? now() : base::Time::Now(); };

  const base::Time started = clock();
  const base::Context limited = ctx.WithTimeout(plan->time_limit);
  CommandRunner::Outcome outcome = run_with.Run(limited, plan->command, plan->args);
  const base::Time finished = clock();

  Result result;
  // The target is empty only for a packet capture, whose ID is then made from the interface.
  result.id = StableRunID(plan->tool, started, plan->target.empty() ? plan->interface : plan->target);
  result.tool = plan->tool;
  result.status = "ok";
  result.started_at = started;
  result.finished_at = finished;
  result.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(finished.Sub(started)).count();
  result.command = plan->command;
  result.args = plan->args;
  result.target = plan->target;
  result.interface = plan->interface;
  result.count = plan->count;
  result.duration_seconds = plan->duration_seconds;
  result.exit_code = outcome.output.exit_code;
  const std::string& out = outcome.output.stdout_text;
  const std::string& err = outcome.output.stderr_text;
  // Each stream has the limit to itself and is cut by bytes, so the cut can fall inside a UTF-8
  // character. The truncated flag compares the full sizes.
  result.stdout_text = out.substr(0, std::min(out.size(), kOutputLimit));
  result.stderr_text = err.substr(0, std::min(err.size(), kOutputLimit));
  result.truncated = out.size() > kOutputLimit || err.size() > kOutputLimit;
  // Status follows the runner's failure alone; the exit code is copied without being judged. The
  // timeout text replaces the runner's own only if the context ended by its deadline, so after a
  // cancel the runner's text stays.
  if (outcome.failure) {
    result.status = "failed";
    result.error = outcome.failure->Text();
    const std::optional<base::Error> ended = limited.Err();
    if (ended && base::Is(*ended, base::kDeadlineExceeded)) {
      result.error = "diagnostic command timed out";
    }
  }
  limited.Cancel();
  return result;
}

}  // namespace corvane::diagnostics
