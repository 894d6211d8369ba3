// Codec of the services section (codec/section.h).
#include "router/config/services.h"
#include "router/config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<ServicesConfig>;

}  // namespace corvane::config::detail
