// The report's codec, instantiated here alone (report.h).
#include "base/json/codec.h"
#include "observability/metrics/report.h"

namespace corvane::json {

void Codec<metrics::Report>::Write(Writer& w, const metrics::Report& report) {
  RecordCodec<metrics::Report>::Write(w, report);
}

bool Codec<metrics::Report>::Read(const Value& v, metrics::Report& out, DecodeContext& ctx) {
  return RecordCodec<metrics::Report>::Read(v, out, ctx);
}

}  // namespace corvane::json
