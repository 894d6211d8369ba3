// Codec of the nat section (codec/section.h).
#include "config/nat.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<NATConfig>;

}  // namespace corvane::config::detail
