// The JSON reader and writer: whatever the reader accepts, written compactly, reads back
// and is written to the same text again; the indented form reads back to the same value.
#include <string>

#include "base/json/codec.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "check.h"

namespace {

using corvane::json::Document;
using corvane::json::Format;
using corvane::json::Writer;

std::string Write(const Document& doc, Format format) {
  Writer w(format);
  corvane::json::WriteValue(w, doc.Root());
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Require;
  auto doc = Document::Parse(corvane::fuzz::AsText(data, size));
  if (!doc) {
    Require(doc.error().Text().starts_with("json: "),
            "reader errors start with json:", doc.error().Text());
    return 0;
  }
  const std::string once = Write(*doc, Format::kCompact);
  auto again = Document::Parse(once);
  Require(again.has_value(), "the written text reads back", once);
  const std::string twice = Write(*again, Format::kCompact);
  Require(twice == once, "writing what was read back gives the same text",
          corvane::fuzz::WantGot(once, twice));

  const std::string indented = Write(*doc, Format::kIndent);
  auto from_indented = Document::Parse(indented);
  Require(from_indented.has_value(), "the indented text reads back", indented);
  const std::string compacted = Write(*from_indented, Format::kCompact);
  Require(compacted == once, "the indented text reads back to the same value",
          corvane::fuzz::WantGot(once, compacted));
  return 0;
}
