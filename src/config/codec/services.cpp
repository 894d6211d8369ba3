// Codec of the services section (codec/section.h).
#include "config/services.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<ServicesConfig>;

}  // namespace corvane::config::detail
