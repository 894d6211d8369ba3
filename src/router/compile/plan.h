// The apply plan: an ordered list of typed steps that brings the host from the state of one
// configuration to the state of another. A plan is a value that owns everything it holds
// and shares nothing with the configurations it was compiled from; nobody changes it once
// it is built. It holds secrets (the PPPoE password, WireGuard keys, the VRRP password):
// never log a plan or a payload; masking them for display is the API's work.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"
#include "router/compile/actions.h"
#include "router/compile/payload.h"

namespace corvane::compile {

struct ApplyStep {
  std::string id;  // "step-001"; see StepID
  std::string domain;
  std::string action;
  std::string description;  // one lower-case sentence without final period
  Payload payload;

  // Copying, moving, comparing and destroying are defined once, in plan.cpp: the payload is
  // a variant of every payload record, and doing so inline cost each unit that did seconds
  // of compile time under the sanitizers.
  ApplyStep() = default;
  ApplyStep(const ApplyStep&);
  ApplyStep(ApplyStep&&) noexcept;
  ApplyStep& operator=(const ApplyStep&);
  ApplyStep& operator=(ApplyStep&&) noexcept;
  ~ApplyStep();
  bool operator==(const ApplyStep&) const;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &ApplyStep::id),
                      F("domain", &ApplyStep::domain),
                      F("action", &ApplyStep::action),
                      F("description", &ApplyStep::description),
                      F("payload", &ApplyStep::payload, json::kOmitEmpty)};
  }
};

struct ApplyPlan {
  std::string id;
  base::Time created_at;  // UTC
  std::string summary;
  std::vector<ApplyStep> steps;  // execution order; written [] when empty
  std::string risk_level;        // "medium" or "low"
  bool requires_ack = false;

  // Appends `step` with the id of its new position (StepID of the new length).
  void AddStep(ApplyStep step);

  // Defined once, in plan.cpp, as for ApplyStep.
  ApplyPlan() = default;
  ApplyPlan(const ApplyPlan&);
  ApplyPlan(ApplyPlan&&) noexcept;
  ApplyPlan& operator=(const ApplyPlan&);
  ApplyPlan& operator=(ApplyPlan&&) noexcept;
  ~ApplyPlan();
  bool operator==(const ApplyPlan&) const;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &ApplyPlan::id),
                      F("created_at", &ApplyPlan::created_at),
                      F("summary", &ApplyPlan::summary),
                      F("steps", &ApplyPlan::steps),
                      F("risk_level", &ApplyPlan::risk_level),
                      F("requires_ack", &ApplyPlan::requires_ack)};
  }
};

// "step-" and the 1-based position, at least three digits: step-001, step-042, step-1000.
[[nodiscard]] std::string StepID(size_t position);

// Gives every step of `plan` the id of its position again, after steps were put in front.
void RenumberSteps(ApplyPlan& plan);

// A step of action A with its domain from the action table; it has no id until it is added
// to a plan. The payload type must be the action's: a mismatch does not compile.
template <Action A, typename P>
[[nodiscard]] ApplyStep MakeStep(std::string description, P payload) {
  static_assert(Info(A).payload == kPayloadIndex<P>, "payload type does not belong to the action");
  ApplyStep step;
  step.domain = Info(A).domain;
  step.action = Info(A).name;
  step.description = std::move(description);
  step.payload = std::move(payload);
  return step;
}

}  // namespace corvane::compile
