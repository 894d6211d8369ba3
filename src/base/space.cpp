#include "base/space.h"

#include "base/text.h"

namespace corvane::base {

// Most texts are collapsed already, and are then copied without being split.
bool IsCollapsedAscii(std::string_view text) {
  bool blank = true;  // as if a blank preceded the text, so that a leading one fails
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return false;
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (space && (c != ' ' || blank)) return false;
    blank = space;
  }
  return !blank || text.empty();
}

std::string CollapseSpace(std::string_view text) {
  if (IsCollapsedAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : Fields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

}  // namespace corvane::base
