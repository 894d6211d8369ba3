#include "base/json/codec.h"
#include "router/service/observability/diagnostics_bundle.h"

namespace corvane::service {

std::string EncodeDiagnosticsBundle(const DiagnosticsBundle& bundle) {
  return json::Encode(bundle);
}

}  // namespace corvane::service
