// The host's IPv4 routes of every table and its IPv4 policy rules, in one canonical form
// (masked prefixes, "0.0.0.0/0" for the default route, the well-known tables by name) so
// that callers can compare them with the configured ones. Prefers `ip -j`, falls back to
// simpler sources; changes nothing, keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "host/executil/process_runner.h"

namespace corvane::routes {

struct Route {
  std::string destination{};
  std::string gateway{};
  std::string interface{};
  int64_t metric = 0;
  int64_t weight = 0;
  std::string scope{};
  std::string source{};
  std::string table{};
  std::string protocol{};

  bool operator==(const Route&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("destination", &Route::destination),
                      F("gateway", &Route::gateway, kOmitEmpty),
                      F("interface", &Route::interface),
                      F("metric", &Route::metric, kOmitEmpty),
                      F("weight", &Route::weight, kOmitEmpty),
                      F("scope", &Route::scope, kOmitEmpty),
                      F("source", &Route::source, kOmitEmpty),
                      F("table", &Route::table, kOmitEmpty),
                      F("protocol", &Route::protocol, kOmitEmpty)};
  }
};

struct Rule {
  int64_t priority = 0;
  std::string source{};
  std::string destination{};
  std::string table{};
  std::string action{};
  std::string input{};
  std::string output{};
  std::string firewall_mark{};

  bool operator==(const Rule&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("priority", &Rule::priority),
                      F("source", &Rule::source),
                      F("destination", &Rule::destination, kOmitEmpty),
                      F("table", &Rule::table),
                      F("action", &Rule::action, kOmitEmpty),
                      F("input", &Rule::input, kOmitEmpty),
                      F("output", &Rule::output, kOmitEmpty),
                      F("firewall_mark", &Rule::firewall_mark, kOmitEmpty)};
  }
};

class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual std::expected<std::vector<Route>, base::Error> List(
      const base::Context& ctx) = 0;
};

class RuleReader {
 public:
  virtual ~RuleReader() = default;
  [[nodiscard]] virtual std::expected<std::vector<Rule>, base::Error> ListRules(
      const base::Context& ctx) = 0;
};

// Runs a program under the given context: its standard output, or the failure.
using CommandFunc = std::function<std::expected<std::string, base::Error>(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

class OSReader final : public Reader, public RuleReader {
 public:
  std::string proc_route_path = "/proc/net/route";
  CommandFunc command{};  // empty: `ip` started directly

  [[nodiscard]] std::expected<std::vector<Route>, base::Error> List(const base::Context& ctx) override;
  [[nodiscard]] std::expected<std::vector<Rule>, base::Error> ListRules(
      const base::Context& ctx) override;

 private:
  executil::ProcessRunner runner_;  // keeps where `ip` was found from one read to the next
};

[[nodiscard]] std::expected<std::vector<Route>, base::Error> ParseIPJSONRoutes(std::string_view text);
[[nodiscard]] std::expected<std::vector<Route>, base::Error> ParseProcNetRoute(std::string_view text);
[[nodiscard]] std::expected<std::vector<Rule>, base::Error> ParseIPJSONRules(std::string_view text);
[[nodiscard]] std::expected<std::vector<Rule>, base::Error> ParseIPRuleText(std::string_view text);
// "default" and "" give "0.0.0.0/0"; prefixes are masked, addresses become host prefixes.
[[nodiscard]] std::optional<std::string> NormalizeRouteDestination(std::string_view text);
// "all" for the any-selectors, masked prefixes, anything else kept trimmed.
[[nodiscard]] std::string NormalizeRuleSelector(std::string_view text);
// 253, 254, 255 by name; "" gives "main".
[[nodiscard]] std::string NormalizeTableText(std::string_view text);

}  // namespace corvane::routes
