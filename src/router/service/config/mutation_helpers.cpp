// The road every single-object change takes: the configuration it begins from with the
// revision to hold the commit to, one edit of a copy, and the validated apply.
#include "router/service/config/mutation_helpers.h"

#include <utility>

#include "router/service/config/configuration.h"

namespace corvane::service {

ApplyOutcome Configuration::ApplyConfigEdit(const base::Context& ctx, std::string_view actor,
                                            std::string_view action, const ConfigEditor& edit) {
  auto begun = ConfigForMutation(ctx);
  if (!begun) return {{}, begun.error()};
  auto edited = edit(std::move(begun->config));
  if (!edited) return std::move(edited.error());
  // The edited copy goes into the apply, which prepares it in place: one document held.
  return ApplyConfigMutation(ctx, begun->expected_updated_at, actor, edited->text,
                             std::move(edited->config), action, edited->text);
}

}  // namespace corvane::service
