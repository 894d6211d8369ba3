// The intrusion views: alerts and network-security-monitoring events, each with the
// service's limits, and the active protection blocks.
#include "ids/intrusion/records.h"
#include "router/api/detail/read_answers.h"
#include "router/api/request_readers.h"
#include "router/api/server.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/network/network.h"
#include "router/service/service.h"
#include "router/store/records.h"

namespace corvane::api {

// Registers three read-only views on the server's mux, each a handler that asks the service with
// the request's context and passes the result to WriteReadAnswer. The handlers copy the service
// pointer rather than capture the server, so the service must outlive the mux that holds them.
void Server::RegisterIntrusionRoutes() {
  service::Service* s = service_;
  mux_.Handle("GET /v1/intrusion/alerts", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(
        res, s->network().ListIntrusionAlerts(req.context, QueryLimit(req.raw_query)), "alerts");
  });
  mux_.Handle("GET /v1/intrusion/nsm", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res,
                            s->network().ListIntrusionNSM(req.context, QueryLimit(req.raw_query)));
  });
  // Unlike the two lists above, this one comes from the intrusion service and takes no limit, so a
  // limit in the query has no effect here.
  mux_.Handle("GET /v1/intrusion/protection", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->intrusion().ListIntrusionProtectionBlocks(req.context),
                            "blocks");
  });
}

}  // namespace corvane::api
