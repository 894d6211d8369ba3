// The event stream route: the service's listing with the request's limit (its default and
// maximum are the service's).
#include "observability/logs/event.h"
#include "router/api/detail/read_answers.h"
#include "router/api/request_readers.h"
#include "router/api/server.h"
#include "router/service/memory/large_work.h"
#include "router/service/observability/observability.h"
#include "router/service/service.h"

namespace corvane::api {

void Server::RegisterObservabilityEventRoutes() {
  service::Service* s = service_;
  mux_.Handle(
      "GET /v1/observability/events", service::LargeWork::kDocumentView,
      [s](Request& req, Response& res) {
        detail::WriteReadAnswer(
            res, s->observability().ListObservabilityEvents(req.context, QueryLimit(req.raw_query)),
            "events");
      });
}

}  // namespace corvane::api
