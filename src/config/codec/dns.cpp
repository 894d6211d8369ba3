// Codec of the dns section (codec/section.h).
#include "config/dns.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<DNSConfig>;

}  // namespace corvane::config::detail
