// Normalize: normalising twice equals normalising once, and the normalised document
// encodes to bytes that decode strictly to the same record and encode identically.
#include <string>

#include "check.h"
#include "config/codec.h"
#include "config/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Require;
  namespace config = corvane::config;
  auto decoded = config::DecodeLenient(corvane::fuzz::AsText(data, size));
  if (!decoded) return 0;
  const config::Config once = config::Normalize(*decoded);
  const config::Config twice = config::Normalize(once);
  const std::string text = config::EncodeCompact(once);
  if (twice != once) {
    corvane::fuzz::Fail("normalising twice equals normalising once",
                        corvane::fuzz::WantGot(text, config::EncodeCompact(twice)));
  }
  auto back = config::DecodeStrict(text);
  Require(back.has_value(), "the normalised encoding decodes strictly",
          back ? std::string() : back.error().Text());
  Require(*back == once, "the normalised encoding decodes to the same record", text);
  const std::string again = config::EncodeCompact(*back);
  Require(again == text, "the normalised encoding is byte-stable",
          corvane::fuzz::WantGot(text, again));
  return 0;
}
