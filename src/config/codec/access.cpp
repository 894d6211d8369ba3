// Codec of the access section (codec/section.h).
#include "router/config/access.h"
#include "router/config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<AccessConfig>;

}  // namespace corvane::config::detail
