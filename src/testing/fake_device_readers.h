// Scripted host readers of the device inventory and the host views: leases (with and
// without the diagnostic form), neighbours and connection tracking (with and without the
// report form). Each answers its list or its error and remembers the limits it was asked.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/leases/leases.h"
#include "network/conntrack/conntrack.h"
#include "testing/fake_service_readers.h"

namespace corvane::testing {

// Only the plain lease list.
class FakeLeaseReader final : public leases::Reader {
 public:
  [[nodiscard]] std::expected<std::vector<leases::Lease>, base::Error> List(
      const base::Context& /*ctx*/) const override {
    return answer.Answer();
  }
  Scripted<std::vector<leases::Lease>> answer;
};

// The lease list and its diagnostic form; `answer.value.warnings` only in the latter.
class FakeDiagnosticLeaseReader final : public leases::Reader, public leases::DiagnosticReader {
 public:
  [[nodiscard]] std::expected<std::vector<leases::Lease>, base::Error> List(
      const base::Context& ctx) const override {
    auto listed = ListWithDiagnostics(ctx);
    if (!listed) return std::unexpected(listed.error());
    return listed->leases;
  }
  [[nodiscard]] std::expected<leases::ListResult, base::Error> ListWithDiagnostics(
      const base::Context& /*ctx*/) const override {
    return answer.Answer();
  }
  Scripted<leases::ListResult> answer;
};

class FakeNeighborReader final : public neighbors::Reader {
 public:
  [[nodiscard]] std::expected<std::vector<neighbors::Neighbor>, base::Error> ListNeighbors(
      const base::Context& /*ctx*/) override {
    return answer.Answer();
  }
  Scripted<std::vector<neighbors::Neighbor>> answer;
};

// Only the plain entry list.
class FakeConntrackReader final : public conntrack::Reader {
 public:
  [[nodiscard]] std::expected<std::vector<conntrack::Entry>, base::Error> List(
      const base::Context& /*ctx*/, int64_t limit) override {
    limits.push_back(limit);
    return answer.Answer();
  }
  Scripted<std::vector<conntrack::Entry>> answer;
  std::vector<int64_t> limits;
};

// The entry list and the report form, each with its own answer.
class FakeConntrackReportReader final : public conntrack::Reader, public conntrack::ReportReader {
 public:
  [[nodiscard]] std::expected<std::vector<conntrack::Entry>, base::Error> List(
      const base::Context& /*ctx*/, int64_t limit) override {
    limits.push_back(limit);
    return entries.Answer();
  }
  [[nodiscard]] std::expected<conntrack::Report, base::Error> ListReport(
      const base::Context& /*ctx*/, int64_t limit) override {
    report_limits.push_back(limit);
    return report.Answer();
  }
  Scripted<std::vector<conntrack::Entry>> entries;
  Scripted<conntrack::Report> report;
  std::vector<int64_t> limits;
  std::vector<int64_t> report_limits;
};

}  // namespace corvane::testing
