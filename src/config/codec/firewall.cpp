// Codec of the firewall section (codec/section.h).
#include "config/firewall.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<FirewallConfig>;

}  // namespace corvane::config::detail
