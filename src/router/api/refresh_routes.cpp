// The manual refreshes of the security feeds and the intrusion rule sources: each runs as
// the caller and commits through the service's runtime-state road; its answer leaves with
// the configuration and the plan redacted (the execution as it is).
#include "router/api/detail/refresh_answers.h"
#include "router/api/server.h"
#include "router/service/feeds/feeds.h"
#include "router/service/memory/large_work.h"
#include "router/service/service.h"

namespace corvane::api {

using detail::WriteRefreshOutcome;

void Server::RegisterRefreshRoutes() {
  using service::LargeWork;
  service::Service* s = service_;
  const Server* self = this;
  mux_.Handle("POST /v1/intrusion/rule-sources/refresh", LargeWork::kRuleSourceRefresh,
              [s, self](Request& req, Response& res) {
                WriteRefreshOutcome(res, s->feeds().RefreshIntrusionRuleSources(
                                             req.context, self->ActorFromRequest(req)));
              });
  mux_.Handle("POST /v1/security/ip-reputation/refresh", LargeWork::kIPReputationRefresh,
              [s, self](Request& req, Response& res) {
                WriteRefreshOutcome(res, s->feeds().RefreshIPReputationFeeds(
                                             req.context, self->ActorFromRequest(req)));
              });
  mux_.Handle("POST /v1/dns/shield/refresh", LargeWork::kShieldRefresh,
              [s, self](Request& req, Response& res) {
                WriteRefreshOutcome(res, s->feeds().RefreshDNSShieldFeeds(
                                             req.context, self->ActorFromRequest(req)));
              });
}

}  // namespace corvane::api
