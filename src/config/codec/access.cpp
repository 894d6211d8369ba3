// Codec of the access section (codec/section.h).
#include "config/access.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<AccessConfig>;

}  // namespace corvane::config::detail
