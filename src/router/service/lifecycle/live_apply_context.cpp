#include "router/service/lifecycle/live_apply_context.h"

#include "router/apply/result.h"

namespace corvane::service {

std::expected<base::Context, base::Error> LiveApplyContext(const base::Context& ctx,
                                                           std::string_view mode) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (mode != apply::kModeLinux) return ctx;
  // Contexts carry no values here, so the detached context is the root one.
  return base::Context::Background();
}

}  // namespace corvane::service
