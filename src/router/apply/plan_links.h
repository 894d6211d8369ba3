// What a plan makes and needs of the host's links, read from its steps for the Linux
// adapter's live check: the one place that reads a whole plan for it.
#pragma once

#include <expected>

#include "base/error.h"
#include "network/linuxcmd/applier.h"

namespace corvane::compile {
struct ApplyPlan;
}  // namespace corvane::compile

namespace corvane::apply {

// The devices `plan` creates and the devices its other steps act on, in step order. Error:
// "invalid payload for %s" (the step's action) for a step whose payload is of another type.
[[nodiscard]] std::expected<linuxcmd::PlanLinks, base::Error> PlanLinksOf(
    const compile::ApplyPlan& plan);

}  // namespace corvane::apply
