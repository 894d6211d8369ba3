#include "router/validate/names.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "host/linuxid/interface_name.h"
#include "router/validate/detail/checks.h"

namespace corvane::validate {
namespace {

bool IsIDByte(char c) { return base::IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; }

// A table: the host-name rule runs over every byte of long block lists.
constexpr std::array<bool, 256> kLabelBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = base::IsAsciiAlnum(static_cast<char>(c)) || c == '-';
  return table;
}();

bool IsLabelByte(char c) { return kLabelBytes[static_cast<unsigned char>(c)]; }

// True when `name`, of 1 to 63 bytes (so no label is too long), breaks no label rule; false
// also when it cannot tell. Judged 16 bytes at a time on bit masks of letters and digits,
// dots and hyphens: block lists of hundreds of thousands of names run through here, and a
// loop over bytes costs several times more. Which rule broke is left to the ordered scan.
bool PlainShortHostname(std::string_view name) {
#if defined(__SSE2__)
  uint64_t alnum = 0;
  uint64_t dots = 0;
  uint64_t hyphens = 0;
  const auto add = [&](const char* at, size_t offset) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto in_range = [&](char low, char high) {
      // Signed compares: bytes from 0x80 up are negative and fall outside every range.
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    const auto bits = [&](__m128i m) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << offset;
    };
    alnum |= bits(
        _mm_or_si128(_mm_or_si128(in_range('a', 'z'), in_range('A', 'Z')), in_range('0', '9')));
    dots |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    hyphens |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
  };
  const size_t n = name.size();
  if (n >= 16) {
    // Whole blocks, then one more ending at the last byte (overlapping the one before): no
    // byte outside the name is read.
    for (size_t at = 0; at + 16 <= n; at += 16) add(name.data() + at, at);
    if (n % 16 != 0) add(name.data() + n - 16, n - 16);
  } else {
    alignas(16) char bytes[16] = {};
    std::memcpy(bytes, name.data(), n);
    add(bytes, 0);
  }
  const uint64_t all = (uint64_t{1} << n) - 1;
  alnum &= all;
  dots &= all;
  hyphens &= all;
  const uint64_t last = uint64_t{1} << (n - 1);
  const uint64_t empty_label = (dots & 1) | (dots & last) | (dots & (dots >> 1));
  const uint64_t hyphen_edge = hyphens & ((dots << 1) | 1 | (dots >> 1) | last);
  return (alnum | dots | hyphens) == all && (empty_label | hyphen_edge) == 0;
#else
  (void)name;
  return false;
#endif
}

}  // namespace

base::Status ValidateID(std::string_view id) {
  // Not a case the callers should reach, but one of them passes list entries unchecked.
  if (id.empty()) return detail::Fail("is required");
  if (id.size() > 64) return detail::Fail("must be 64 characters or fewer");
  if (!base::IsAsciiAlnum(id.front()))
    return detail::Fail("must start with an ASCII letter or digit");
  if (!std::all_of(id.begin(), id.end(), IsIDByte)) {
    return detail::Fail("may contain only ASCII letters, digits, '-', '_' and '.'");
  }
  return {};
}

bool ReservedSelectorID(std::string_view id) {
  return base::AsciiEqualFold(base::TrimSpace(id), "any");
}

base::Status ValidateHostname(std::string_view name) {
  if (name.size() > 253) return detail::Fail("must be 253 characters or fewer");
  if (!name.empty() && name.size() < 64 && PlainShortHostname(name)) return {};
  // Labels judged in order as each ends, for the first rule broken.
  size_t start = 0;
  bool plain = true;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '.') {
      plain = plain && IsLabelByte(name[i]);
      continue;
    }
    const std::string_view label = name.substr(start, i - start);
    if (label.empty()) return detail::Fail("must not contain empty labels");
    if (label.size() > 63) return detail::Fail("labels must be 63 characters or fewer");
    if (label.front() == '-' || label.back() == '-') {
      return detail::Fail("labels must not start or end with '-'");
    }
    if (!plain) return detail::Fail("may contain only ASCII letters, digits, '-' and '.'");
    start = i + 1;
  }
  return {};
}

base::Status OneOf(std::string_view value, std::span<const std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return {};
  std::string list;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) list.append(", ");
    list.append(allowed[i]);
  }
  if (value.empty()) return detail::Fail("is required, allowed values: " + list);
  return detail::Fail("must be one of: " + list);
}

base::Status OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return OneOf(value, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

base::Status ValidateInterfaceName(std::string_view name) {
  return linuxid::ValidateInterfaceName(name);
}

std::vector<std::string> NonEmptyStrings(std::span<const std::string> list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string_view trimmed = base::TrimSpace(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string_view TrimDomain(std::string_view text) { return base::TrimDots(base::TrimSpace(text)); }

bool TrimmedDomainCoversName(std::string_view name, std::string_view domain) {
  if (base::AsciiEqualFold(name, domain)) return true;
  return !domain.empty() && name.size() > domain.size() &&
         name[name.size() - domain.size() - 1] == '.' &&
         base::AsciiEqualFold(name.substr(name.size() - domain.size()), domain);
}

bool DomainCoversName(std::string_view name, std::string_view domain) {
  return TrimmedDomainCoversName(TrimDomain(name), TrimDomain(domain));
}

}  // namespace corvane::validate
