#include "base/netaddr/mac.h"

#include <cstddef>

#include "base/text.h"

namespace corvane::netaddr {
namespace {

// The octet written by the two hex digits at text[at], or -1.
int HexPair(std::string_view text, size_t at) {
  const int hi = base::HexValue(text[at]);
  const int lo = base::HexValue(text[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool IsOctetCount(size_t n) { return n == 6 || n == 8 || n == 20; }

base::Error MACError(std::string_view text) {
  if (text.empty()) return base::Error("invalid MAC address");
  std::string msg = "address ";
  msg.append(text).append(": invalid MAC address");
  return base::Error(std::move(msg));
}

// Octets every `stride` characters, `group` octets per separated group, with `sep` after
// each group but the last. Empty when the text does not follow the pattern.
std::vector<uint8_t> ReadGroups(std::string_view text, size_t group, char sep) {
  const size_t stride = 2 * group + 1;
  if ((text.size() + 1) % stride != 0) return {};
  const size_t n = group * ((text.size() + 1) / stride);
  if (!IsOctetCount(n)) return {};
  std::vector<uint8_t> out;
  out.reserve(n);
  for (size_t at = 0; at < text.size(); at += stride) {
    for (size_t k = 0; k < group; ++k) {
      const int octet = HexPair(text, at + 2 * k);
      if (octet < 0) return {};
      out.push_back(static_cast<uint8_t>(octet));
    }
    const size_t end = at + 2 * group;
    if (end < text.size() && text[end] != sep) return {};
  }
  return out;
}

}  // namespace

std::expected<std::vector<uint8_t>, base::Error> ParseMAC(std::string_view text) {
  // The shortest form, six octets in dotted groups, has 14 characters.
  if (text.size() < 14) return std::unexpected(MACError(text));
  std::vector<uint8_t> out;
  if (text[2] == ':' || text[2] == '-') {
    out = ReadGroups(text, 1, text[2]);
  } else if (text[4] == '.') {
    out = ReadGroups(text, 2, '.');
  }
  if (out.empty()) return std::unexpected(MACError(text));
  return out;
}

std::string FormatMAC(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace corvane::netaddr
