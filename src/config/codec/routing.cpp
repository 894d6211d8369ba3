// Codec of the routing section (codec/section.h).
#include "router/config/routing.h"
#include "router/config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<RoutingConfig>;

}  // namespace corvane::config::detail
