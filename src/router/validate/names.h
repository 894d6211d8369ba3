// Shared rules for the names and words of a configuration: object ids, the reserved
// selector id, host names, allowed values, interface names, trimmed lists and domain
// coverage. Each rule returns a bare sentence; the caller puts the path and a blank in front
// (Result::Check). Lengths count bytes and character classes are ASCII, whatever the
// locale; any text is accepted, invalid UTF-8 included. Pure; safe from any thread.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::validate {

// An object id: at most 64 bytes, starting with an ASCII letter or digit, then only ASCII
// letters, digits, '-', '_' and '.'. Errors, the first failing test speaking: "is required"
// (the empty text; callers normally report it themselves first), "must be 64 characters or
// fewer", "must start with an ASCII letter or digit", "may contain only ASCII letters,
// digits, '-', '_' and '.'". "any" passes; see ReservedSelectorID.
[[nodiscard]] base::Status ValidateID(std::string_view id);

// True when `id`, trimmed of white space, is "any" in any letter case. Callers that create
// selector ids report "%s.id %q is reserved for selector wildcard use" for it.
[[nodiscard]] bool ReservedSelectorID(std::string_view id);

// A host or domain name: at most 253 bytes; labels split at every '.', each examined in
// turn. Errors: "must be 253 characters or fewer", "must not contain empty labels" (also
// for the empty text and a leading, trailing or doubled dot), "labels must be 63
// characters or fewer", "labels must not start or end with '-'", "may contain only ASCII
// letters, digits, '-' and '.'". Digit-only labels and upper case pass; '_' does not.
[[nodiscard]] base::Status ValidateHostname(std::string_view name);

// `value` compared byte for byte with each allowed value. Errors, with the allowed values
// joined by ", " in their given order: "is required, allowed values: %s" for the empty
// text, "must be one of: %s" otherwise.
//   OneOf(role, {"wan", "lan", "opt"})
[[nodiscard]] base::Status OneOf(std::string_view value, std::span<const std::string_view> allowed);
[[nodiscard]] base::Status OneOf(std::string_view value,
                                 std::initializer_list<std::string_view> allowed);

// The Linux interface-name rule, its error text unchanged.
[[nodiscard]] base::Status ValidateInterfaceName(std::string_view name);

// The entries trimmed of white space, blank ones left out; order and duplicates kept.
// Messages of a list read this way number their [i] among the kept entries.
[[nodiscard]] std::vector<std::string> NonEmptyStrings(std::span<const std::string> list);

// True when `name` is `domain` or lies below it. Both are trimmed of white space, then of
// every leading and trailing '.', and compared without regard to ASCII letter case. Two
// empty texts are equal; an empty domain covers no non-empty name.
[[nodiscard]] bool DomainCoversName(std::string_view name, std::string_view domain);

// The trimming DomainCoversName applies, for callers that compare one name many times.
[[nodiscard]] std::string_view TrimDomain(std::string_view text);
// DomainCoversName of texts already passed through TrimDomain.
[[nodiscard]] bool TrimmedDomainCoversName(std::string_view name, std::string_view domain);

}  // namespace corvane::validate
