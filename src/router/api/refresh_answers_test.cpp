// The refresh routes' answer: redaction of the configuration and the plan, and the status of
// each kind of error.
#include "router/api/detail/refresh_answers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/format.h"
#include "config/default.h"
#include "dhcpdns/dnsmasq/render.h"
#include "host/storage/room.h"
#include "router/compile/plan.h"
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
  out.result.plan->AddStep(compile::MakeStep<compile::Action::kPPPoEClientEnsure>("ensure", pppoe));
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
  // A refusal for want of room: the error with its figures, and nothing of the document.
  Response refused;
  detail::WriteRefreshOutcome(
      refused, Outcome(storage::ShortageError({.need = 3 << 20, .free = 0, .total = 16 << 20})));
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body,
            "{\"error\":\"not enough storage for this change: it needs 3 MiB, and 0 MiB of the "
            "data directory's 16 MiB are free\"}\n");
}

// An answer whose plan holds a long dnsmasq text twice is sent in pieces that join into the
// text of the whole result, for each status that carries the result alone.
TEST(RefreshAnswer, LongDnsmasqTextInPiecesJoinsIntoTheResult) {
  for (const std::optional<base::Error>& error :
       {std::optional<base::Error>(),
        std::optional<base::Error>(base::Errorf("%w: bad", service::kErrInvalidConfig))}) {
    auto outcome = Outcome(error);
    dnsmasq::Artifact artifact;
    artifact.enabled = true;
    artifact.config = std::string(70000, 'a') + "\n\"<end>\"\n";
    dnsmasq::Instance primary;
    primary.id = "default";
    primary.enabled = true;
    primary.config = artifact.config;  // the same buffer, as the renderer shares it
    artifact.instances.push_back(std::move(primary));
    outcome.result.plan->AddStep(
        compile::MakeStep<compile::Action::kDNSMasqApply>("dnsmasq", artifact));
    Response whole;
    WriteJSON(whole, 200, [&] {
      auto result = outcome.result;
      result.config = RedactConfigSecrets(std::move(result.config));
      result.plan = RedactPlan(std::move(*result.plan));
      return result;
    }());
    Response res;
    detail::WriteRefreshOutcome(res, std::move(outcome));
    EXPECT_EQ(res.status, error ? 400 : 200);
    EXPECT_FALSE(res.shared_body.empty());
    EXPECT_EQ(BodyText(res), whole.body);
  }
}

}  // namespace
}  // namespace corvane::api
