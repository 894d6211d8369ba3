// Codec of the security section (codec/section.h).
#include "config/security.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<SecurityConfig>;

}  // namespace corvane::config::detail
