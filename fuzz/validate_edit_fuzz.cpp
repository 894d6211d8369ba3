// validate::Config on edits of the default document and of the large benchmark document.
// The first byte picks the base (even: default, odd: large); the rest is a patch as
// merge_patch.h describes, for instance {"firewall":{"rules":["...",{"id":"x"}]}} adds a
// rule. Patches above kMaxPatch are skipped, as the whole documents of validate_fuzz.cpp are.
#include <string>

#include "base/json/value.h"
#include "check.h"
#include "config/codec.h"
#include "config/default.h"
#include "merge_patch.h"
#include "testing/large_document.h"
#include "validate_check.h"

namespace {

constexpr size_t kMaxPatch = 64 << 10;

using corvane::json::Document;

const Document& Base(bool large) {
  static const Document kDefault =
      Document::Parse(corvane::config::EncodeCompact(corvane::config::Default())).value();
  if (!large) return kDefault;
  static const Document kLarge =
      Document::Parse(corvane::config::EncodeCompact(corvane::testing::LargeDocument())).value();
  return kLarge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > kMaxPatch) return 0;
  const bool large = (data[0] & 1) != 0;
  auto patch = Document::Parse(corvane::fuzz::AsText(data + 1, size - 1));
  if (!patch || patch->Root().kind() != corvane::json::Value::Kind::kObject) return 0;
  const std::string text = corvane::fuzz::MergePatch(Base(large).Root(), patch->Root());
  auto decoded = corvane::config::DecodeLenient(text);
  if (!decoded) return 0;
  // Validating the large document twice would halve the few runs it gets.
  corvane::fuzz::CheckValidation(*decoded, /*compare_normalized=*/!large);
  return 0;
}
