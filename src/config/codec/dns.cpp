// Codec of the dns section (codec/section.h).
#include "router/config/dns.h"
#include "router/config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<DNSConfig>;

}  // namespace corvane::config::detail
