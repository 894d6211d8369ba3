// The argument checks of the adapter's operations, and how a failed delete tells that there
// was nothing to delete. Each check fails with a plain error whose whole text is the
// caller's label and a lower-case problem ("gateway must be an IPv4 address"), so that a bad
// argument is refused before any command runs. Pure.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "network/linuxcmd/applier.h"

namespace corvane::linuxcmd::detail {

// The interface-name rule: "<label> must be 15 characters or fewer", ...
[[nodiscard]] base::Status ValidateInterfaceArg(std::string_view label, std::string_view name);

// Required: "%s is required", "%s must not contain leading or trailing whitespace", "%s must
// be a valid IP address", "%s must be an IPv4 address" (also for ::ffff:192.0.2.1).
[[nodiscard]] base::Status ValidateIPv4Arg(std::string_view label, std::string_view value);
// As ValidateIPv4Arg, but a value that is blank is accepted.
[[nodiscard]] base::Status ValidateOptionalIPv4Arg(std::string_view label, std::string_view value);

// An interface address, host bits allowed: "%s is required", "%s must not contain leading or
// trailing whitespace", "%s must be a valid CIDR prefix".
[[nodiscard]] base::Status ValidateCIDRArg(std::string_view label, std::string_view value);

// "default" or an IPv4 prefix with no host bits set.
[[nodiscard]] base::Status ValidateRouteDestinationArg(std::string_view value);

// A policy selector: "any", "all", "default", an IPv4 address or an IPv4 prefix with no host
// bits set; empty only when `optional`.
[[nodiscard]] base::Status ValidateRouteSelectorArg(std::string_view label, std::string_view value,
                                                    bool optional);

// "metric must be between 0 and 65535".
[[nodiscard]] base::Status ValidateMetricArg(int64_t metric);

// Table 100..32767, then priority 100..32765; only the first failure is reported.
[[nodiscard]] base::Status ValidatePolicyTablePriority(int64_t table, int64_t priority);

// Metric 1..65535, at least one next hop, and each next hop's interface, IPv4 gateway and
// weight 1..256, labelled "nexthop[<i>] ..."; the first failing next hop speaks.
[[nodiscard]] base::Status ValidateWeightedDefaultRoute(
    int64_t metric, const std::vector<WeightedDefaultRouteNexthop>& nexthops);

// Dotted ASCII letters, digits, '_' and '-', without "..": the kernel's parameter name.
[[nodiscard]] base::Status ValidateSysctlKeyArg(std::string_view key);

// Whether a failed `ip` (or `bridge`) command said that the object it should delete is not
// there: one of the kernel's and iproute2's missing-object texts anywhere in its error text.
[[nodiscard]] bool IsMissingIPObjectError(const base::Error& err);

}  // namespace corvane::linuxcmd::detail
