// The source of firewall rule counters for the observability report.
#pragma once

#include <expected>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "observability/metrics/rule_counter.h"

namespace corvane::metrics {

// Lists the counters of the router's firewall table. The firewall's applier implements it;
// the report's builder may have none. Reports are built per request, so it may be called
// from several requests at once.
class RuleCounterReader {
 public:
  virtual ~RuleCounterReader() = default;
  // Every counted rule, in table order; an error when the table cannot be listed or read.
  [[nodiscard]] virtual std::expected<std::vector<RuleCounter>, base::Error> ListCounters(
      const base::Context& ctx) = 0;
};

}  // namespace corvane::metrics
