#include "base/json/codec.h"
#include "router/service/observability/diagnostics_bundle.h"

namespace corvane::service {
namespace {

// The document and the devices are most of a large bundle: room for what of them is copied
// in and a margin for the rest is asked for at once, rather than a copy of all written so
// far each time the text outgrows its buffer. Room never written costs no memory.
void WriteBundle(json::Writer& w, const DiagnosticsBundle& bundle, bool document_copied) {
  constexpr size_t kLarge = size_t{256} << 10;
  constexpr size_t kRest = size_t{1} << 20;
  const size_t known = (document_copied && bundle.config.text ? bundle.config.text->size() : 0) +
                       bundle.devices.ExpectedTextBytes();
  if (known >= kLarge) w.Expect(known + kRest);
  json::EncodeTo(w, bundle);
}

}  // namespace

std::string EncodeDiagnosticsBundle(const DiagnosticsBundle& bundle) {
  json::Writer w;
  WriteBundle(w, bundle, true);
  return w.Take();
}

std::vector<json::Piece> EncodeDiagnosticsBundlePieces(const DiagnosticsBundle& bundle) {
  json::Writer w;
  WriteBundle(w, bundle, false);
  return w.TakePieces();
}

}  // namespace corvane::service
