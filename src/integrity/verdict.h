// The verdict of an integrity test: fifteen rules tried in order over the probes' checks,
// the first that applies deciding the verdict, confidence, summary, evidence and next
// steps. Pure; never fails.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/integrity.h"

namespace corvane::integrity {

// The checks by the role the rules read them in. For an IP target `system_dns` is the
// target address check, `trusted_dns` is empty and `doh` an empty check; a path that was
// not asked for holds its skipped check.
struct AnalysisInput {
  Check local_policy;
  Check system_dns;
  std::vector<Check> trusted_dns;
  Check doh;
  Check tcp_443;
  Check tcp_80;
  Check tls_sni;
  Check tls_no_sni;
  Check certificate;
  Check http_direct;
  Check http_host_header;
  Check proxy;
  Check alternate_http;
};

// Sets verdict, confidence, summary, evidence and next steps of `result`.
void Analyze(Result& result, const AnalysisInput& input);

// Sets the verdict fields, appends `evidence` when it is not empty, and replaces the next
// steps by the verdict's two.
void SetVerdict(Result& result, std::string_view verdict, std::string_view confidence,
                std::string_view summary, std::string_view evidence);

// The two suggestions for the operator that go with `verdict`.
[[nodiscard]] std::array<std::string_view, 2> NextStepsFor(std::string_view verdict);

}  // namespace corvane::integrity
