// The firewall routes: the manual refresh of the dynamic address aliases.
#include "router/api/detail/refresh_answers.h"
#include "router/api/server.h"
#include "router/service/aliases/aliases.h"
#include "router/service/aliases/firewall_alias_refresh.h"
#include "router/service/memory/large_work.h"
#include "router/service/service.h"

namespace corvane::api {

void Server::RegisterFirewallRoutes() {
  service::Service* s = service_;
  // The refresh reads no body.
  mux_.Handle("POST /v1/firewall/aliases/refresh", service::LargeWork::kAliasRefresh,
              [this, s](Request& req, Response& res) {
                detail::WriteRefreshOutcome(
                    res, s->aliases().RefreshFirewallAliases(req.context, ActorFromRequest(req)));
              });
}

}  // namespace corvane::api
