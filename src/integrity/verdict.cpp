/*
 * Boils the probes' checks down to one verdict. Analyze settles router policy and DNS first and
 * hands the rest to AnalyzePaths, which goes from comparisons with other routes through block
 * pages, resets and TLS down to the fallbacks. A branch that decides returns through SetVerdict at
 * once, so later rules rely on earlier ones not having applied, and moving one changes results.
 * The only state is the caller's Result, whose evidence grows by appending.
 */
#include "integrity/verdict.h"

#include "base/text.h"
#include "integrity/classify.h"

namespace corvane::integrity {
namespace {

// Only a warning counts. Code 451 is enough whatever the detail says; otherwise the detail must
// contain "block" in upper or lower case, so the wording a probe chooses steers the verdict.
bool LooksLikeBlockingCheck(const Check& check) {
  return check.status == kStatusWarn &&
         (check.status_code == 451 ||
          base::ToLower(check.detail).find("block") != std::string::npos);
}

// One of three signs is enough, and a failed direct HTTP check counts whatever its error kind. TCP
// 443 does not count when refused or not permitted, nor TLS when the cause was the certificate or
// a permission: a refused 443 with HTTP skipped and TLS ok gives false.
bool DirectPathFailedForAlternate(const AnalysisInput& in) {
  if (in.http_direct.status == kStatusFailed || LooksLikeBlockingCheck(in.http_direct)) {
    return true;
  }
  if (in.tcp_443.status == kStatusFailed && in.tcp_443.error_kind != kKindRefused &&
      in.tcp_443.error_kind != kKindPermission) {
    return true;
  }
  return in.tls_sni.status == kStatusFailed && in.tls_sni.error_kind != kKindCertificate &&
         in.tls_sni.error_kind != kKindPermission;
}

// Goes by addresses, not by status: a check adds whatever addresses it holds. Resolvers that agree
// give duplicates, hence UniqueStrings.
std::vector<std::string> TrustedAddresses(const AnalysisInput& in) {
  std::vector<std::string> all = in.doh.addresses;
  for (const Check& check : in.trusted_dns) {
    all.insert(all.end(), check.addresses.begin(), check.addresses.end());
  }
  return UniqueStrings(all);
}

// Looks at the error kind alone, not at the status. The fixed words after the label make the text
// non-empty for any reset found, even with an empty label, so the caller can use emptiness as the
// test for rule 8.
std::string ResetEvidence(const AnalysisInput& in) {
  std::string evidence;
  // The order here is the order in the evidence text.
  for (const Check* check :
       {&in.tcp_443, &in.tcp_80, &in.tls_sni, &in.http_direct, &in.http_host_header}) {
    if (check->error_kind != kKindReset) continue;
    if (!evidence.empty()) evidence += "; ";
    evidence += check->label + " saw connection reset";
  }
  return evidence;
}

bool IsOK(const Check& check) { return check.status == kStatusOK; }
bool IsFailed(const Check& check) { return check.status == kStatusFailed; }

// Rules 4 to 15, once the DNS rules have not decided.
void AnalyzePaths(Result& r, const AnalysisInput& in, bool any_addresses,
                  bool trusted_addresses) {
  const bool direct_failed = DirectPathFailedForAlternate(in);
  // With both routes up, the interface is reported rather than the proxy. A skipped check is not
  // ok, so it cannot trigger either rule.
  if (IsOK(in.alternate_http) && direct_failed) {
    return SetVerdict(r, kVerdictTCPIPBlocking, kConfidenceHigh,
                      "Direct path failed while the selected WireGuard/VPN interface succeeded.",
                      "Alternate interface reached the target successfully.");
  }
  if (IsOK(in.proxy) && direct_failed) {
    return SetVerdict(r, kVerdictTCPIPBlocking, kConfidenceHigh,
                      "Direct path failed while alternate path succeeded.",
                      "An HTTP/HTTPS proxy reached the target successfully.");
  }
  // A blocking answer also sets direct_failed, so this rule is reached with one only when neither
  // the alternate interface nor the proxy got through.
  if (LooksLikeBlockingCheck(in.http_direct)) {
    return SetVerdict(r, kVerdictHTTPBlocking, kConfidenceHigh,
                      "Likely HTTP block page or transparent proxy.", in.http_direct.detail);
  }
  if (LooksLikeBlockingCheck(in.http_host_header)) {
    return SetVerdict(r, kVerdictHTTPBlocking, kConfidenceHigh,
                      "Likely HTTP Host-header filtering or transparent proxy.",
                      in.http_host_header.detail);
  }
  // Stands before the TCP and TLS rules, so a reset on 443 with port 80 failed is reported as a
  // reset and not as a possible outage.
  if (const std::string resets = ResetEvidence(in); !resets.empty()) {
    return SetVerdict(r, kVerdictTCPIPBlocking, kConfidenceHigh,
                      "Likely active DPI reset or TCP interference.", resets);
  }
  if (in.certificate.status == kStatusWarn && in.certificate.error_kind == kKindCertificate) {
    return SetVerdict(r, kVerdictTLSSNIFiltering, kConfidenceHigh,
                      "Likely TLS interception or certificate substitution.",
                      in.certificate.detail);
  }
  // Needs an address from a trusted resolver. An IP target has none, so its two failed ports fall
  // through to the later rules.
  if (trusted_addresses && IsFailed(in.tcp_443) && IsFailed(in.tcp_80)) {
    return SetVerdict(r, kVerdictTCPIPBlocking, kConfidenceMedium,
                      "Possible TCP/IP blocking or remote outage.",
                      "DNS returned addresses but TCP connections failed.");
  }
  // TCP got through, so the failure lies in the handshake. Success without SNI gives high
  // confidence; if that check failed or was skipped, medium remains. Unlike in
  // DirectPathFailedForAlternate, a certificate error counts here.
  if (IsOK(in.tcp_443) && IsFailed(in.tls_sni)) {
    if (IsOK(in.tls_no_sni)) {
      return SetVerdict(r, kVerdictTLSSNIFiltering, kConfidenceHigh,
                        "Likely TLS/SNI filtering or TLS interception.",
                        "TLS without SNI succeeded while target SNI failed.");
    }
    return SetVerdict(r, kVerdictTLSSNIFiltering, kConfidenceMedium,
                      "Likely TLS/SNI filtering or TLS interception.",
                      "TCP 443 connected but the target TLS/SNI handshake failed.");
  }
  // Port 80 is not consulted: if it alone is ok, the result is inconclusive.
  if (any_addresses && (IsOK(in.http_direct) || IsOK(in.tls_sni) || IsOK(in.tcp_443))) {
    return SetVerdict(r, kVerdictNoInterference, kConfidenceMedium,
                      "No clear interference pattern detected.",
                      "Direct path completed at least one application-layer or "
                      "transport-layer check.");
  }
  if (any_addresses) {
    return SetVerdict(r, kVerdictInconclusive, kConfidenceLow, "Integrity test was inconclusive.",
                      "Collected signals were not strong enough for a confident verdict.");
  }
  SetVerdict(r, kVerdictSiteMayBeDown, kConfidenceLow, "Target may be down or unresolvable.",
             "No resolver returned addresses.");
}

}  // namespace

void Analyze(Result& r, const AnalysisInput& in) {
  if (in.local_policy.status == kStatusWarn) {
    return SetVerdict(r, kVerdictLocalPolicy, kConfidenceHigh,
                      "Router policy is blocking this target.", in.local_policy.detail);
  }
  const std::vector<std::string>& system = in.system_dns.addresses;
  const std::vector<std::string> trusted = TrustedAddresses(in);
  // The address lists decide, not the status of the check. Without trusted addresses, as for an IP
  // target, neither DNS rule can apply.
  if (system.empty() && !trusted.empty()) {
    return SetVerdict(r, kVerdictDNSTampering, kConfidenceHigh,
                      "Likely DNS tampering or resolver blocking.",
                      "System DNS failed while trusted DNS returned addresses.");
  }
  if (!system.empty() && !trusted.empty() && !SameStringSet(system, trusted)) {
    if (AnyPrivate(system) && !AnyPrivate(trusted)) {
      return SetVerdict(r, kVerdictDNSTampering, kConfidenceHigh,
                        "Likely DNS sinkhole or DNS tampering.",
                        "System DNS returned private or reserved addresses while trusted DNS "
                        "returned public addresses.");
    }
    // Differing sets alone decide nothing. The line must be added before the path rules run, so
    // that it stands ahead of the verdict's own evidence.
    r.evidence.emplace_back("System DNS and trusted DNS returned different address sets.");
  }
  AnalyzePaths(r, in, !system.empty() || !trusted.empty(), !trusted.empty());
}

void SetVerdict(Result& r, std::string_view verdict, std::string_view confidence,
                std::string_view summary, std::string_view evidence) {
  r.verdict = verdict;
  r.confidence = confidence;
  r.summary = summary;
  // emplace_back builds the string from the view; push_back would not compile, as that conversion
  // is explicit.
  if (!evidence.empty()) r.evidence.emplace_back(evidence);
  const auto steps = NextStepsFor(verdict);
  r.next_steps.assign(steps.begin(), steps.end());
}

// The views refer to string literals, so they stay valid after the call.
std::array<std::string_view, 2> NextStepsFor(std::string_view verdict) {
  if (verdict == kVerdictSiteMayBeDown) {
    return {"Retry later or test another domain from the same service.",
            "Use an alternate path if available before treating this as ISP interference."};
  }
  if (verdict == kVerdictLocalPolicy) {
    return {"Review Ad Shield, DNS security, firewall, and local override rules before "
            "changing ISP or WAN settings.",
            "If this block is expected, no ISP action is needed."};
  }
  if (verdict == kVerdictDNSTampering) {
    return {"Enable encrypted DNS or change upstream resolvers, then run the test again.",
            "Capture the system DNS and trusted DNS address differences if you need to show "
            "evidence to the ISP."};
  }
  if (verdict == kVerdictHTTPBlocking) {
    return {"Save the block-page status and response evidence.",
            "Run the same target through an alternate HTTP/HTTPS path to confirm whether only "
            "the ISP path is affected."};
  }
  if (verdict == kVerdictTCPIPBlocking) {
    return {"Test again with an HTTP/HTTPS proxy or existing VPN path to separate site outage "
            "from ISP-path blocking.",
            "Check WAN route, MTU, and firewall state before escalating to the ISP."};
  }
  if (verdict == kVerdictTLSSNIFiltering) {
    return {"Compare the target TLS certificate and issuer with a known-good network.",
            "Run the test again with an alternate path; SNI-specific failures are strong DPI "
            "evidence when repeatable."};
  }
  if (verdict == kVerdictNoInterference) {
    return {"If the app still fails, check device DNS cache, app-specific endpoints, "
            "authentication, or local client settings.",
            "Run a test against the exact app endpoint if you know it."};
  }
  // The inconclusive verdict has no branch and ends here, as does any unknown text; a new verdict
  // needs its own branch or it gets this advice.
  return {"Run the test again and add an HTTP/HTTPS alternate path if available.",
          "Compare results across multiple affected sites to look for a repeatable pattern."};
}

}  // namespace corvane::integrity
