// Codec of the telemetry section (codec/section.h).
#include "router/config/telemetry.h"
#include "router/config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<TelemetryConfig>;

}  // namespace corvane::config::detail
