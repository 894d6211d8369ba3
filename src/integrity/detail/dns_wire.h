// A DNS stub exchange on ldns over the probe's own sockets, for the trusted resolver check.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "integrity/dial.h"

namespace corvane::integrity::detail {

enum class RecordType { kA, kAAAA };

// The address texts of one query's answer (address records of `type` only; others such
// as CNAMEs are skipped), or its failure: "no such host" for NXDOMAIN, "server misbehaving"
// for other codes and broken answers, the dial's and "i/o timeout" for the transport. UDP
// first, TCP once the answer is truncated; both through `dialer`.
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> QueryAddresses(
    const base::Context& ctx, const Dialer& dialer, const std::string& resolver,
    const std::string& host, RecordType type);

}  // namespace corvane::integrity::detail
