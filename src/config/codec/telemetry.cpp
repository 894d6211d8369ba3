// Codec of the telemetry section (codec/section.h).
#include "config/telemetry.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<TelemetryConfig>;

}  // namespace corvane::config::detail
