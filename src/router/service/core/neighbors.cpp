// The neighbour list, a thin pass through the service's neighbour reader.

#include "devices/neighbors/neighbors.h"
#include "router/service/core/core.h"

namespace corvane::service {

std::expected<std::vector<neighbors::Neighbor>, base::Error> Core::ListNeighbors(
    const base::Context& ctx) const {
  // Never unset: construction puts the empty reader in when the runtime had none.
  return deps_.neighbors->ListNeighbors(ctx);
}

}  // namespace corvane::service
