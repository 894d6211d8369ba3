// The refresh routes' answer: redaction of the configuration and the plan, and the status of
// each kind of error.
#include "router/api/detail/refresh_answers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/format.h"
#include "router/compile/plan.h"
#include "router/config/default.h"
#include "router/service/aliases/firewall_alias_refresh.h"
#include "router/service/errors.h"

namespace corvane::api {
namespace {

service::RefreshOutcome<service::FirewallAliasRefreshResult> Outcome(
    std::optional<base::Error> error) {
  service::RefreshOutcome<service::FirewallAliasRefreshResult> out;
  out.result.config = config::Default();
  config::DynamicDNSProvider provider;
  provider.id = "home";
  provider.token = "dyn-secret";
  out.result.config.dns.dynamic.providers = {provider};
  compile::PPPoEClientPayload pppoe;
  pppoe.interface = "ppp0";
  pppoe.password = "ppp-secret";
  out.result.plan.emplace();
  out.result.plan->AddStep(
      compile::MakeStep<compile::Action::kPPPoEClientEnsure>("ensure", pppoe));
  out.error = std::move(error);
  return out;
}

TEST(RefreshAnswer, StatusByErrorWithSecretsRedacted) {
  struct Case {
    std::optional<base::Error> error;
    int status;
    std::string start;
  };
  const Case cases[] = {
      {std::nullopt, 200, R"({"config":{)"},
      {base::Errorf("%w: bad", service::kErrInvalidConfig), 400, R"({"config":{)"},
      {base::Errorf("commit: %w", service::kErrConfigChanged), 409,
       R"({"error":"commit: router config changed during operation","result":{"config":{)"},
      {service::kErrPendingLiveApply, 409, R"({"error":"pending live apply requires )"},
      {service::kErrUnsafeLiveApply, 409, R"({"error":"unsafe live apply)"},
      {base::Error("network apply failed: boom"), 500,
       R"({"error":"network apply failed: boom","result":{"config":{)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Response res;
    detail::WriteRefreshOutcome(res, Outcome(c.error));
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.body.starts_with(c.start)) << res.body;
    EXPECT_EQ(res.body.find("dyn-secret"), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find("ppp-secret"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(R"("password":"[redacted]")"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(R"("aliases":[])"), std::string::npos) << res.body;
  }
}

}  // namespace
}  // namespace corvane::api
