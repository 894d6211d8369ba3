// The payload accessor shared by the plan validation and the step dispatch.
#pragma once

#include <expected>
#include <variant>

#include "base/error.h"
#include "base/format.h"
#include "router/compile/plan.h"

namespace corvane::apply::detail {

// The step's payload when it holds a T by value, as the compiler stores it; anything else
// (another record, the raw JSON a decoded plan holds, no payload) fails with "invalid
// payload for %s" and the action. Never converts or decodes. The pointer is into `step`.
template <typename T>
[[nodiscard]] std::expected<const T*, base::Error> StepPayload(const compile::ApplyStep& step) {
  if (const T* payload = std::get_if<T>(&step.payload)) return payload;
  return std::unexpected(base::Errorf("invalid payload for %s", step.action));
}

}  // namespace corvane::apply::detail
