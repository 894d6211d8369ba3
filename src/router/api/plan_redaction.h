// Plans as the API shows them: the PPPoE client payload's password, the private and
// preshared keys of the wg-quick texts and the VRRP password of the keepalived text and its
// instances become "[redacted]". Every other payload passes unchanged. Pure functions on
// copies: the plan that the service executes is never the one redacted.
#pragma once

#include <string>
#include <string_view>

namespace corvane::compile {
struct ApplyPlan;
struct PPPoEClientPayload;
struct WireGuardPayload;
}  // namespace corvane::compile
namespace corvane::vrrp {
struct Artifact;
}  // namespace corvane::vrrp

namespace corvane::api {

// `plan` with its three secret-bearing payload kinds redacted; ids, texts, risk and the
// order of the steps unchanged. Redacting twice gives the result of redacting once.
[[nodiscard]] compile::ApplyPlan RedactPlan(compile::ApplyPlan plan);

// The password replaced when it is not blank.
[[nodiscard]] compile::PPPoEClientPayload RedactPPPoEPayload(compile::PPPoEClientPayload payload);
// Each interface's wg-quick text through RedactWireGuardConfigText.
[[nodiscard]] compile::WireGuardPayload RedactWireGuardPayload(compile::WireGuardPayload payload);
// The keepalived text through RedactKeepalivedConfigText; each non-blank instance
// authentication replaced.
[[nodiscard]] vrrp::Artifact RedactVRRPPayload(vrrp::Artifact artifact);

// Line rules. Lines that do not match come back byte for byte, final line feed included.
// "PrivateKey =" and "PresharedKey =" lines (after trimming) become ReplaceWireGuardConfigValue.
[[nodiscard]] std::string RedactWireGuardConfigText(std::string_view text);
// "auth_pass " lines (after trimming) keep their indentation: "        auth_pass [redacted]".
[[nodiscard]] std::string RedactKeepalivedConfigText(std::string_view text);
// The part before the first "=" without trailing blanks, then " = [redacted]"; the marker
// alone for a line without "=".
[[nodiscard]] std::string ReplaceWireGuardConfigValue(std::string_view line);

}  // namespace corvane::api
