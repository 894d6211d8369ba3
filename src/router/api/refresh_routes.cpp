// The manual refreshes of the security feeds and the intrusion rule sources: each runs as
// the caller and commits through the service's runtime-state road; its answer leaves with
// the configuration and the plan redacted (the execution as it is).
#include <utility>

#include "base/error.h"
#include "router/api/config_secrets.h"
#include "router/api/detail/config_answers.h"
#include "router/api/plan_redaction.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/config/codec_field.h"
#include "router/service/feeds/refresh.h"
#include "router/service/service.h"

namespace corvane::api {
namespace {

// The outcome's answer with its configuration and plan redacted.
template <typename Result>
void WriteRefreshOutcome(Response& res, service::RefreshOutcome<Result> outcome) {
  Result result = std::move(outcome.result);
  result.config = RedactConfigSecrets(std::move(result.config));
  if (result.plan) result.plan = RedactPlan(std::move(*result.plan));
  detail::WriteChangeOutcome(res, outcome.error, result);
}

}  // namespace

void Server::RegisterRefreshRoutes() {
  service::Service* s = service_;
  const Server* self = this;
  mux_.Handle("POST /v1/intrusion/rule-sources/refresh", [s, self](Request& req, Response& res) {
    WriteRefreshOutcome(res,
                        s->RefreshIntrusionRuleSources(req.context, self->ActorFromRequest(req)));
  });
  mux_.Handle("POST /v1/security/ip-reputation/refresh", [s, self](Request& req, Response& res) {
    WriteRefreshOutcome(res, s->RefreshIPReputationFeeds(req.context, self->ActorFromRequest(req)));
  });
  mux_.Handle("POST /v1/dns/shield/refresh", [s, self](Request& req, Response& res) {
    WriteRefreshOutcome(res, s->RefreshDNSShieldFeeds(req.context, self->ActorFromRequest(req)));
  });
}

}  // namespace corvane::api
