#include "router/validate/names.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <utility>

#include "base/text.h"
#include "host/linuxid/interface_name.h"

namespace corvane::validate {
namespace {

base::Status Fail(std::string text) { return std::unexpected(base::Error(std::move(text))); }

bool IsIDByte(char c) { return base::IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; }

// A table: the host-name rule runs over every byte of long block lists.
constexpr std::array<bool, 256> kLabelBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = base::IsAsciiAlnum(static_cast<char>(c)) || c == '-';
  return table;
}();

bool IsLabelByte(char c) { return kLabelBytes[static_cast<unsigned char>(c)]; }

std::string_view TrimDots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

}  // namespace

base::Status ValidateID(std::string_view id) {
  // Not a case the callers should reach, but one of them passes list entries unchecked.
  if (id.empty()) return Fail("is required");
  if (id.size() > 64) return Fail("must be 64 characters or fewer");
  if (!base::IsAsciiAlnum(id.front())) return Fail("must start with an ASCII letter or digit");
  if (!std::all_of(id.begin(), id.end(), IsIDByte)) {
    return Fail("may contain only ASCII letters, digits, '-', '_' and '.'");
  }
  return {};
}

bool ReservedSelectorID(std::string_view id) {
  return base::AsciiEqualFold(base::TrimSpace(id), "any");
}

base::Status ValidateHostname(std::string_view name) {
  if (name.size() > 253) return Fail("must be 253 characters or fewer");
  // One scan, labels judged in order as each ends: block lists run this on every entry.
  size_t start = 0;
  bool plain = true;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '.') {
      plain = plain && IsLabelByte(name[i]);
      continue;
    }
    const std::string_view label = name.substr(start, i - start);
    if (label.empty()) return Fail("must not contain empty labels");
    if (label.size() > 63) return Fail("labels must be 63 characters or fewer");
    if (label.front() == '-' || label.back() == '-') {
      return Fail("labels must not start or end with '-'");
    }
    if (!plain) return Fail("may contain only ASCII letters, digits, '-' and '.'");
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
  if (value.empty()) return Fail("is required, allowed values: " + list);
  return Fail("must be one of: " + list);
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

std::string_view TrimDomain(std::string_view text) { return TrimDots(base::TrimSpace(text)); }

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
