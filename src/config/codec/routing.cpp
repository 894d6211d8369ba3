// Codec of the routing section (codec/section.h).
#include "config/routing.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<RoutingConfig>;

}  // namespace corvane::config::detail
