// Scripted readers of what only the observability report and its views read: the firewall
// log and rule counters, interface counters, the radio and modem inventory, and kernel
// routes with policy rules. Each answers its list or its error and counts its calls.
#pragma once

#include <vector>

#include "access/inventory/inventory.h"
#include "firewall/nft/logs.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "observability/metrics/rule_counter_reader.h"
#include "testing/fake_service_readers.h"

namespace corvane::testing {

class FakeFirewallLogReader final : public nft::LogReader {
 public:
  [[nodiscard]] std::expected<std::vector<nft::LogEntry>, base::Error> ListLogs(
      const base::Context& /*ctx*/, int limit) override {
    limits.push_back(limit);
    return answer.Answer();
  }
  Scripted<std::vector<nft::LogEntry>> answer;
  std::vector<int> limits;
};

class FakeRuleCounterReader final : public metrics::RuleCounterReader {
 public:
  [[nodiscard]] std::expected<std::vector<metrics::RuleCounter>, base::Error> ListCounters(
      const base::Context& /*ctx*/) override {
    ++calls;
    return answer.Answer();
  }
  Scripted<std::vector<metrics::RuleCounter>> answer;
  int calls = 0;
};

class FakeCounterReader final : public interfaces::CounterReader {
 public:
  [[nodiscard]] std::expected<std::vector<interfaces::CounterSnapshot>, base::Error> ListCounters(
      const base::Context& /*ctx*/) override {
    return answer.Answer();
  }
  [[nodiscard]] std::expected<std::pair<interfaces::CounterSnapshot, bool>, base::Error>
  GetCounters(const base::Context& ctx, std::string_view name) override {
    auto listed = ListCounters(ctx);
    if (!listed) return std::unexpected(listed.error());
    for (const auto& snapshot : *listed) {
      if (snapshot.name == name) return std::pair{snapshot, true};
    }
    return std::pair{interfaces::CounterSnapshot{}, false};
  }
  Scripted<std::vector<interfaces::CounterSnapshot>> answer;
};

class FakeInventoryReader final : public inventory::Reader {
 public:
  [[nodiscard]] std::expected<inventory::Snapshot, base::Error> Snapshot(
      const base::Context& /*ctx*/, interfaces::Reader& /*listing*/) override {
    return answer.Answer();
  }
  Scripted<inventory::Snapshot> answer;
};

// Routes and policy rules, each with its own answer.
class FakeRouteRuleReader final : public routes::Reader, public routes::RuleReader {
 public:
  [[nodiscard]] std::expected<std::vector<routes::Route>, base::Error> List(
      const base::Context& /*ctx*/) override {
    return routes.Answer();
  }
  [[nodiscard]] std::expected<std::vector<routes::Rule>, base::Error> ListRules(
      const base::Context& /*ctx*/) override {
    return rules.Answer();
  }
  Scripted<std::vector<routes::Route>> routes;
  Scripted<std::vector<routes::Rule>> rules;
};

}  // namespace corvane::testing
