// Codec of the ha section (codec/section.h).
#include "config/ha.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<HAConfig>;

}  // namespace corvane::config::detail
