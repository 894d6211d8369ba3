/*
 * Turns configured text into tokens for the ruleset, or into an error that carries the value's
 * JSON path. Names and comments are kept byte for byte and refused if quoting would change them,
 * while ports, addresses and prefixes are parsed and printed again from the parsed value, so the
 * spelling in the configuration never reaches the output. The two list writers run the
 * single-value guard on each entry and stop at the first one that fails, returning no partial
 * text.
 */
#include "firewall/nft/detail/guard.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "firewall/nft/detail/text.h"

namespace corvane::nft::detail {
namespace {

// Quoting adds two bytes, the quotes themselves; a longer result means that a character was
// escaped.
bool NeedsNoEscape(std::string_view text) { return Quote(text).size() == text.size() + 2; }

// A decimal port 1-65535; one leading '+' and leading zeros are accepted.
std::optional<int> ParsePortNumber(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // At most ten digits, counted after the '+', so the largest value is 9999999999 and fits
  // int64_t. That is why the from_chars result needs no overflow check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (!base::IsAsciiDigit(c)) return std::nullopt;
  }
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back: with limit 128 and a two-byte character at 127 and 128,
  // 127 bytes remain.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

base::Error Unwritable(std::string_view path, std::string_view value) {
  return base::Errorf("%s: %q cannot be written into the nftables ruleset", path, value);
}

std::expected<std::string, base::Error> QuotedValue(std::string_view text, std::string_view path) {
  std::string quoted = Quote(text);
  if (quoted.size() != text.size() + 2) return std::unexpected(Unwritable(path, text));
  return quoted;
}

std::expected<std::string, base::Error> QuotedSet(const std::vector<Ident>& items) {
  std::string out;
  // One item stands bare; an empty list is no error and gives braces with only blanks between
  // them.
  if (items.size() != 1) out = "{ ";
  for (size_t i = 0; i < items.size(); ++i) {
    auto quoted = QuotedValue(items[i].text, items[i].path);
    if (!quoted) return std::unexpected(quoted.error());
    if (i > 0) out.append(", ");
    out.append(*quoted);
  }
  if (items.size() != 1) out.append(" }");
  return out;
}

std::expected<std::string, base::Error> Comment(std::string_view fixed, std::string_view value,
                                                std::string_view path, std::string_view suffix) {
  // Checked before the cut, so a bad character fails even where truncation would have removed it.
  // Only `value` is checked; `fixed` and `suffix` must need no escaping.
  if (!NeedsNoEscape(value)) return std::unexpected(Unwritable(path, value));
  std::string text(fixed);
  text.append(value).append(suffix);
  // Cut before quoting, so the limit does not count the quotes; the end of the suffix goes first.
  return Quote(CutAtCharacter(text, kMaxCommentBytes));
}

std::expected<std::string, base::Error> PortText(std::string_view text, std::string_view path) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto port = ParsePortNumber(text);
    if (!port) return std::unexpected(Unwritable(path, text));
    return std::to_string(*port);
  }
  auto start = ParsePortNumber(text.substr(0, dash));
  auto end = ParsePortNumber(text.substr(dash + 1));
  // Splitting at the first dash leaves "90-100" as the end of "80-90-100", which the digit check
  // refuses; an open range such as "80-" fails on its empty bound.
  if (!start || !end || *start > *end) return std::unexpected(Unwritable(path, text));
  return std::to_string(*start) + "-" + std::to_string(*end);
}

std::expected<std::string, base::Error> PortSetText(const std::vector<Ident>& ports) {
  std::string out;
  // Order and repeats are kept: "+80" and "1000-2000" give "{ 80, 1000-2000 }".
  if (ports.size() != 1) out = "{ ";
  for (size_t i = 0; i < ports.size(); ++i) {
    auto port = PortText(ports[i].text, ports[i].path);
    if (!port) return std::unexpected(port.error());
    if (i > 0) out.append(", ");
    out.append(*port);
  }
  if (ports.size() != 1) out.append(" }");
  return out;
}

std::expected<std::string, base::Error> AddressText(std::string_view text, std::string_view path) {
  auto addr = netaddr::ParseAddr(base::TrimSpace(text));
  if (!addr || !addr->Zone().empty()) return std::unexpected(Unwritable(path, text));
  return addr->String();
}

std::expected<std::string, base::Error> FamilyAddressText(std::string_view text,
                                                         std::string_view family,
                                                         std::string_view path) {
  auto addr = netaddr::ParseAddr(base::TrimSpace(text));
  // A family other than "ip" or "ip6", the empty one included, matches no address and fails.
  if (!addr || !addr->Zone().empty() || family != (addr->Is4() ? "ip" : "ip6")) {
    return std::unexpected(Unwritable(path, text));
  }
  return addr->String();
}

std::expected<std::string, base::Error> FamilyPrefixText(std::string_view text,
                                                        std::string_view family,
                                                        std::string_view path) {
  auto prefix = netaddr::ParsePrefix(base::TrimSpace(text));
  if (!prefix || family != (prefix->Addr().Is4() ? "ip" : "ip6")) {
    return std::unexpected(Unwritable(path, text));
  }
  return prefix->String();
}

}  // namespace corvane::nft::detail
