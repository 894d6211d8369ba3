// The field checks of the Linux plan validation. Every error text begins with the label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/shared_text.h"

namespace corvane::apply::detail {

// The longest step id a plan may carry, in code points.
inline constexpr size_t kMaxStepIDRunes = 128;

[[nodiscard]] base::Status RequireNonEmpty(std::string_view label, std::string_view value);
// The same for a text that may be made from parts, read part by part, never made whole.
[[nodiscard]] base::Status RequireNonEmptyText(std::string_view label,
                                               const base::SharedText& value);
[[nodiscard]] base::Status RequireInterfaceName(std::string_view label, std::string_view value);
[[nodiscard]] base::Status RequireIntRange(std::string_view label, int64_t value, int64_t min,
                                           int64_t max);
[[nodiscard]] base::Status RequireIPAddress(std::string_view label, std::string_view value);
// An IPv4-mapped IPv6 address is IPv6.
[[nodiscard]] base::Status RequireIPv4Address(std::string_view label, std::string_view value);
// Blank passes.
[[nodiscard]] base::Status RequireOptionalIPv4Address(std::string_view label,
                                                      std::string_view value);
// Either family; host bits may be set.
[[nodiscard]] base::Status RequireIPPrefix(std::string_view label, std::string_view value);
// "default" or an IPv4 prefix in network form.
[[nodiscard]] base::Status RequireRouteDestination(std::string_view label, std::string_view value);
// "any", "all", "default", an IPv4 address or an IPv4 prefix in network form; empty only
// when `may_be_empty`.
[[nodiscard]] base::Status RequireRouteSelector(std::string_view label, std::string_view value,
                                                bool may_be_empty);
// "host:port" with a non-blank host and a decimal port from 1 to 65535.
[[nodiscard]] base::Status RequireHostPort(std::string_view label, std::string_view value);
// A keepalived virtual address: its first word an address or a prefix of either family.
[[nodiscard]] base::Status RequireKeepalivedVIP(std::string_view label, std::string_view value);

// Runs checks in order and keeps the first failure; later checks are not run.
class Checks {
 public:
  Checks& Then(base::Status status) {
    if (!error_ && !status) error_ = status.error();
    return *this;
  }
  // A check whose label or arguments cost something to build: called only while passing.
  template <typename F>
  Checks& ThenLazy(F&& check) {
    if (!error_) Then(check());
    return *this;
  }
  // Fails with `text` when `failed`.
  Checks& Unless(bool ok, std::string_view text);
  [[nodiscard]] bool Failed() const { return error_.has_value(); }
  [[nodiscard]] base::Status Done() const;

 private:
  std::optional<base::Error> error_;
};

}  // namespace corvane::apply::detail
