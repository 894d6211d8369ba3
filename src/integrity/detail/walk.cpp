/*
 * Tries a list of addresses in order until one works, and fills a check with the combined or
 * single failure when none does.
 */
#include "integrity/detail/walk.h"

#include "integrity/classify.h"
#include "integrity/dial.h"

namespace corvane::integrity::detail {

std::optional<std::string> WalkAddresses(
    const std::vector<std::string>& addresses, std::chrono::steady_clock::time_point start,
    Check& check, const std::function<base::Status(const std::string&)>& attempt) {
  std::vector<std::string> errors;
  std::vector<std::string> kinds;
  for (const std::string& address : addresses) {
    auto ok = attempt(address);
    // Success returns at once and drops the earlier failures, leaving `check` as it was apart from
    // what `attempt` itself did.
    if (ok) return address;
    errors.push_back(SafeError(ok.error()));
    kinds.push_back(ClassifyNetworkError(ok.error()));
  }
  // Reached also for an empty list, which thus counts as failed, with an empty kind. A "timeout"
  // followed by a "reset" gives "reset".
  check.status = kStatusFailed;
  check.error = CompactErrors(errors);
  check.error_kind = DominantKind(kinds);
  check.duration_ms = ElapsedMs(start);
  check.addresses.clear();
  return std::nullopt;
}

void FailWith(Check& check, const base::Error& err) {
  check.status = kStatusFailed;
  check.error = SafeError(err);
  // The kind comes from the full error, as SafeError's cut to 1024 bytes could drop the deciding
  // words.
  check.error_kind = ClassifyNetworkError(err);
}

Check PathCheck(std::string_view id, std::string_view label, std::string_view protocol,
                const std::string& path_id, const std::string& interface) {
  Check check;
  check.id = id;
  check.label = label;
  check.protocol = protocol;
  check.path = path_id;
  check.interface = interface;
  return check;
}

}  // namespace corvane::integrity::detail
