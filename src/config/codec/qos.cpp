// Codec of the qos section (codec/section.h).
#include "config/qos.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<QoSConfig>;

}  // namespace corvane::config::detail
