// The context a plan execution runs under: in Linux mode a dropped client must not stop a
// live plan halfway, so its rollback and commit always run to their end.
#pragma once

#include <expected>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::service {

// The context's own error when it has already ended, in any mode: the caller stops before
// touching the host. Otherwise, in mode "linux", a context that is never cancelled and has
// no deadline; in any other mode `ctx` itself, so that a dropped client still ends a
// simulated run. Adds no time limit: every host command keeps its own.
[[nodiscard]] std::expected<base::Context, base::Error> LiveApplyContext(const base::Context& ctx,
                                                                         std::string_view mode);

}  // namespace corvane::service
