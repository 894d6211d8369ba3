// The configuration codec in both modes: a document that decodes is encoded, and the
// encoding decodes strictly to the same record and encodes to the same bytes; the indented
// form carries the same record. A document the strict mode takes, the lenient mode takes
// as the same record.
#include <string>

#include "check.h"
#include "config/codec.h"
#include "config/config.h"

namespace {

using corvane::fuzz::Require;
namespace config = corvane::config;

void CheckRoundTrip(const config::Config& decoded) {
  const std::string compact = config::EncodeCompact(decoded);
  auto back = config::DecodeStrict(compact);
  Require(back.has_value(), "the compact encoding decodes strictly",
          back ? std::string() : back.error().Text());
  Require(*back == decoded, "the compact encoding decodes to the same record", compact);
  const std::string again = config::EncodeCompact(*back);
  Require(again == compact, "re-encoding gives the same bytes",
          corvane::fuzz::WantGot(compact, again));

  auto indented = config::DecodeStrict(config::EncodeIndented(decoded));
  Require(indented.has_value(), "the indented encoding decodes strictly",
          indented ? std::string() : indented.error().Text());
  Require(*indented == decoded, "the indented encoding decodes to the same record", compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::AsText(data, size);
  auto strict = config::DecodeStrict(text);
  auto lenient = config::DecodeLenient(text);
  if (strict) {
    Require(lenient.has_value(), "what decodes strictly decodes leniently",
            lenient ? std::string() : lenient.error().Text());
    Require(*lenient == *strict, "both modes give the same record");
    CheckRoundTrip(*strict);
  } else if (lenient) {
    CheckRoundTrip(*lenient);
  }
  return 0;
}
