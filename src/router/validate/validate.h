// The whole-configuration validation: one pass over a normalised copy of the document that
// runs every check in a fixed order and collects every error and warning with its path.
// The checks themselves live in the other headers of this package: the shared rules at its
// top level, the section checks in one folder per area (network/, dns/, firewall/, nat/,
// vpn/, mesh/, features/, security/); the top of CMakeLists.txt says which holds what.
// Pure; any number of validations may run at once.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "router/validate/result.h"

namespace corvane::validate {

// The version of the rules that decide whether a stored document is valid and what its
// canonical form is: config::Normalize and every check of this package. Raise it with any
// change that can turn a verdict or a normal form (a new or stricter check, a normalisation
// that writes another value): the store seals each snapshot it checked with the version it
// checked it under, and the listing trusts a seal only of this version; it checks every
// snapshot sealed under another once, and seals it again.
inline constexpr int kRulesVersion = 1;

// Every problem of `config`, in the order of the checks; `valid` is true exactly when there
// is no error. The argument is never changed; the checks read a normalised copy. Never fails:
// a value that does not parse is a message.
[[nodiscard]] Result Config(const config::Config& config);

// Config of a document that config::Normalize gave already, for a caller that normalises
// once for many passes: the same result without another copy. `lists` is the DNS section
// whose block and allow lists the checks read (the document's own or `normalized`'s).
[[nodiscard]] Result ConfigNormalized(const config::Config& normalized,
                                      const config::DNSConfig& lists);

// Nothing when Config finds no error (warnings are dropped); otherwise one plain error whose
// text is every error message joined with "; " in order.
[[nodiscard]] base::Status EnsureValid(const config::Config& config);

}  // namespace corvane::validate
