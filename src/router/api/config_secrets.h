// The secrets of a configuration as the API shows them: every secret-bearing field of a
// Config that holds a value leaves the API as the marker "[redacted]", and the same table
// of eighteen fields answers whether a configuration still holds markers. Putting stored
// secrets back into a posted configuration is secret_restore.h's work. Pure functions:
// none fails, reads the store or takes a lock, and none changes what it is given.
#pragma once

#include <string_view>

#include "base/json/writer.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::service {
struct ApplyResult;
struct RollbackResult;
}  // namespace corvane::service

namespace corvane::api {

inline constexpr std::string_view kRedactionMarker = "[redacted]";

// `text` trimmed of Unicode white space is the marker exactly (letter case counts).
[[nodiscard]] bool IsRedactedSecret(std::string_view text);

// `config` with every secret field that is not blank replaced by the marker; blank ones are
// kept as they are, white space included. Taken by value: a caller that keeps its document
// has it copied, and nothing of the result is shared with it.
[[nodiscard]] config::Config RedactConfigSecrets(config::Config config);
// The fields RedactConfigSecrets replaces, as a mask that writes them as the marker while
// `config` is written (json::Writer::Mask): its redacted encoding without a redacted copy of
// the document. Views into `config`, which must outlive the mask unchanged.
[[nodiscard]] json::TextMask ConfigSecretsMask(const config::Config& config);
// The same for the Wi-Fi, cellular, high-availability, OpenVPN and IPsec fields only.
[[nodiscard]] config::Config RedactProductOrganConfigSecrets(config::Config config);

// True when a field of the secret table holds the marker. The argument is not normalised.
[[nodiscard]] bool ConfigHasRedactedSecrets(const config::Config& config);

// The configuration redacted, the plans through RedactPlan and the executions through
// apply::SanitizeResult; absent plans and executions stay absent.
[[nodiscard]] service::ApplyResult RedactedApplyResult(service::ApplyResult result);
[[nodiscard]] service::RollbackResult RedactedRollbackResult(service::RollbackResult result);

}  // namespace corvane::api
