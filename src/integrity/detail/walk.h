// The address walk shared by the probes that try a list of addresses.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "integrity/integrity.h"

namespace corvane::integrity::detail {

inline constexpr std::string_view kNoAddresses = "No addresses available.";

// Tries `attempt` on each address in order and returns the first that succeeded. When
// all fail, sets `check` to "failed" with the condensed errors and the dominant kind, and
// its duration from `start`; returns nothing.
[[nodiscard]] std::optional<std::string> WalkAddresses(
    const std::vector<std::string>& addresses, std::chrono::steady_clock::time_point start,
    Check& check, const std::function<base::Status(const std::string&)>& attempt);

// Status "failed" with the error's safe text and kind.
void FailWith(Check& check, const base::Error& err);

// The check of a probe on `path`: id, label, protocol, path and interface filled in.
[[nodiscard]] Check PathCheck(std::string_view id, std::string_view label,
                              std::string_view protocol, const std::string& path_id,
                              const std::string& interface);

}  // namespace corvane::integrity::detail
