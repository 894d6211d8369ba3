/*
 * Normalizes field text and paths purely as strings, without looking at the disk. Fields lose
 * control characters and surplus whitespace before being cut to a limit. Paths are reduced so that
 * different spellings of one path compare equal.
 */
#include "dhcpdns/leases/detail/sanitize.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace corvane::leases::detail {

std::string SanitizeLeaseField(std::string_view text, size_t limit) {
  if (limit == 0) return {};
  const std::string valid = base::ToValidUtf8(base::TrimSpace(text));
  std::string kept;
  kept.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // Control characters vanish without leaving a space, so a tab inside "a\tb" gives "ab".
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080-U+009F, encoded as C2 80 to C2 9F in text that is valid UTF-8.
    if (c == 0xc2 && i + 1 < valid.size()) {
      const auto next = static_cast<unsigned char>(valid[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    kept.push_back(static_cast<char>(c));
  }
  std::string joined;
  for (std::string_view piece : base::Fields(kept)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  return base::TruncateRunes(joined, limit);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : base::Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it; with none left it stays in a relative path and is
      // dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace corvane::leases::detail
