// The firewall analysis on arbitrary rule sets: the counts agree with the findings, the
// findings come errors first, then warnings, then infos, each by id, and the normalised
// document gives the same report. Inputs above kMaxInput are skipped, as in
// validate_fuzz.cpp.
#include <string>

#include "base/json/codec.h"
#include "check.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "firewall/analyze/analyze.h"

namespace {

constexpr size_t kMaxInput = 64 << 10;

int SeverityRank(const std::string& severity) {
  if (severity == "error") return 0;
  if (severity == "warning") return 1;
  if (severity == "info") return 2;
  corvane::fuzz::Fail("a finding's severity is error, warning or info", severity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Require;
  namespace analyze = corvane::analyze;
  if (size > kMaxInput) return 0;
  auto decoded = corvane::config::DecodeLenient(corvane::fuzz::AsText(data, size));
  if (!decoded) return 0;
  const analyze::Report report = analyze::Config(*decoded);
  const std::string text = corvane::json::Encode(report);
  Require(report.finding_count == static_cast<int64_t>(report.findings.size()),
          "finding_count counts the findings", text);
  Require(report.rule_count == static_cast<int64_t>(decoded->firewall.rules.size()),
          "rule_count counts the rules", text);
  Require(report.enabled_rules >= 0 && report.enabled_rules <= report.rule_count,
          "enabled_rules is at most rule_count", text);
  for (size_t i = 0; i < report.findings.size(); ++i) {
    const auto& b = report.findings[i];
    const int rb = SeverityRank(b.severity);
    if (i == 0) continue;
    const auto& a = report.findings[i - 1];
    const int ra = SeverityRank(a.severity);
    Require(ra < rb || (ra == rb && a.id <= b.id), "findings by severity, then by id", text);
  }
  const analyze::Report normalized = analyze::Config(corvane::config::Normalize(*decoded));
  Require(normalized == report, "the normalised document gives the same report",
          corvane::fuzz::WantGot(text, corvane::json::Encode(normalized)));
  return 0;
}
