/*
 * Splits an endpoint text at its last colon into views of host and port, then refuses brackets or
 * colons standing where that split does not allow them; the port's content is not checked
 * otherwise.
 */
#include "base/netaddr/hostport.h"

namespace corvane::netaddr {
std::expected<HostPort, base::Error> SplitHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("missing port in address");
  HostPort out;
  // No '[' may follow position `open_from`, no ']' position `close_from`.
  size_t open_from = 0;
  size_t close_from = 0;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in address");
    if (close + 1 == text.size()) return base::Fail("missing port in address");
    // The last colon must directly follow the bracket: in "[::1]:53" they are at 5 and 4, but in
    // "[::1]::53" the colon is at 6. Reading the byte after the bracket is in range, as a closing
    // bracket at the end has already returned.
    if (close + 1 != colon) {
      return base::Fail(text[close + 1] == ':' ? "too many colons in address"
                                               : "missing port in address");
    }
    open_from = 1;
    close_from = close + 1;
    out.host = text.substr(1, close - 1);
  } else {
    out.host = text.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos)
      return base::Fail("too many colons in address");
  }
  if (text.find('[', open_from) != std::string_view::npos)
    return base::Fail("unexpected '[' in address");
  if (text.find(']', close_from) != std::string_view::npos)
    return base::Fail("unexpected ']' in address");
  out.port = text.substr(colon + 1);
  return out;
}

// Strips bracket after bracket without pairing them, so "[[a" gives "a"; brackets inside the text
// stay.
std::string_view TrimBrackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

}  // namespace corvane::netaddr
