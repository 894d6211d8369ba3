#include "host/linuxid/interface_name.h"

#include <algorithm>

#include "base/text.h"

namespace corvane::linuxid {
namespace {

// The kernel's IFNAMSIZ less its terminating NUL.
constexpr size_t kMaxNameBytes = 15;

bool IsNameByte(char c) { return base::IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; }

}  // namespace

base::Status ValidateInterfaceName(std::string_view name) {
  auto fail = [](const char* text) { return std::unexpected(base::Error(text)); };
  if (name.empty()) return fail("is required");
  if (base::TrimSpace(name) != name) return fail("must not contain leading or trailing whitespace");
  if (name.size() > kMaxNameBytes) return fail("must be 15 characters or fewer");
  if (base::AsciiEqualFold(name, "lo")) return fail("must not be the loopback interface");
  if (!base::IsAsciiAlnum(name.front()) || !base::IsAsciiAlnum(name.back())) {
    return fail("must start and end with an ASCII letter or digit");
  }
  if (name.find("..") != std::string_view::npos) return fail("must not contain consecutive dots");
  if (!std::ranges::all_of(name, IsNameByte)) {
    return fail("may contain only ASCII letters, digits, '-', '_' and '.'");
  }
  return {};
}

}  // namespace corvane::linuxid
