// The observability report and the views beside it: the firewall analysis and the DNS
// query log, in the read pattern.
#include "dhcpdns/dnsmasq/query_log.h"
#include "firewall/analyze/report.h"
#include "observability/metrics/report.h"
#include "router/api/detail/read_answers.h"
#include "router/api/request_readers.h"
#include "router/api/server.h"
#include "router/service/memory/large_work.h"
#include "router/service/observability/observability.h"
#include "router/service/service.h"

namespace corvane::api {

void Server::RegisterReportRoutes() {
  using service::LargeWork;
  const service::Service* s = service_;
  mux_.Handle("GET /v1/observability", LargeWork::kDocumentView, [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->observability().ObservabilityReport(req.context));
  });
  mux_.Handle("GET /v1/firewall/analysis", LargeWork::kDocumentView,
              [s](Request& req, Response& res) {
                detail::WriteReadAnswer(res, s->observability().FirewallAnalysis(req.context));
              });
  // A query log dnsmasq has not written yet is an empty list, not a failure.
  mux_.Handle("GET /v1/dns/queries", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(
        res, s->observability().ListDNSQueries(req.context, QueryLimit(req.raw_query)), "queries");
  });
}

}  // namespace corvane::api
