// Codec of the ipv6 section (codec/section.h).
#include "config/ipv6.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<IPv6Config>;

}  // namespace corvane::config::detail
