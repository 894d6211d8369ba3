// Codec of the vpn section (codec/section.h).
#include "config/vpn.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<VPNConfig>;

}  // namespace corvane::config::detail
