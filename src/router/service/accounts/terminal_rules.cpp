/*
 * Turns raw terminal input, names and manager state into the plain values that the terminal
 * operations report and decide by. The functions share no state, and the status is put together
 * afresh from the manager on each call.
 */
#include <chrono>

#include "base/text.h"
#include "router/service/accounts/terminal.h"

namespace corvane::service {

TerminalInputCounts CountTerminalInput(std::string_view input) {
  TerminalInputCounts counts;
  counts.bytes = static_cast<int64_t>(input.size());
  for (const char c : input) {
    // Where char is signed, 0xC3 would be negative and count as a control byte without this cast.
    const auto b = static_cast<uint8_t>(c);
    if (b == 0x0a) {
      ++counts.newlines;
    } else if ((b < 0x20 && b != 0x09 && b != 0x0d) || b == 0x7f) {
      ++counts.control;
    }
  }
  return counts;
}

bool TerminalOwnedByActor(std::string_view owner, std::string_view actor) {
  const std::string_view o = base::TrimSpace(owner);
  const std::string_view a = base::TrimSpace(actor);
  return !o.empty() && !a.empty() && base::EqualFold(o, a);
}

TerminalStatus HostTerminalStatusOf(terminal::Manager* manager) {
  terminal::Policy policy = terminal::DefaultPolicy();
  std::optional<base::Error> policy_error;
  TerminalStatus status;
  if (manager != nullptr) {
    policy = manager->Policy();
    policy_error = manager->PolicyError();
    status.enabled = manager->Enabled();
    status.running_sessions = manager->RunningSessions();
  }
  status.supported = true;
  status.max_running_sessions = policy.max_running_sessions;
  status.idle_timeout_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(policy.idle_timeout).count();
  status.max_lifetime_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(policy.max_lifetime).count();
  // Only an absent list becomes "/"; a list that is present but empty stays empty.
  status.allowed_cwds = policy.allowed_cwds.value_or(std::vector<std::string>{"/"});
  // Being disabled comes first, so a policy error is not reported while the terminal is off.
  if (!status.enabled) {
    status.message = "host terminal is disabled";
  } else if (policy_error) {
    status.policy_error = policy_error->Text();
    status.message = "host terminal policy is invalid";
  }
  return status;
}

}  // namespace corvane::service
