// The native management gateway's routes: its status, and its CA certificate as a download
// for operators to trust.
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/management/gateway_status.h"
#include "router/service/management/management.h"
#include "router/service/service.h"

namespace corvane::api {
namespace {

// Any failure, a disabled gateway included, is "not there" for the caller.
void HandleManagementGatewayCA(const service::Service& service, Request& req, Response& res) {
  auto pem = service.management().ManagementGatewayCAPEM(req.context);
  if (!pem) {
    WriteError(res, 404, pem.error());
    return;
  }
  res.headers.Set("Content-Type", "application/x-pem-file");
  res.headers.Set("Content-Disposition", R"(attachment; filename="vantel-management-ca.pem")");
  if (!pem->second.empty()) res.headers.Set("X-Vantel-CA-Fingerprint-SHA256", pem->second);
  res.headers.Set("Cache-Control", "no-store");
  res.status = 200;
  res.body = std::move(pem->first);
}

}  // namespace

void Server::RegisterManagementRoutes() {
  const service::Service* s = service_;
  // The status is the tracker's, in memory.
  auto status = [s](Request&, Response& res) {
    WriteJSON(res, 200, s->management().ManagementGatewayStatus());
    return true;
  };
  mux_.HandleFromMemory("GET /v1/management/gateway", status,
                        [status](Request& req, Response& res) { (void)status(req, res); });
  mux_.Handle("GET /v1/management/gateway/ca.pem",
              [s](Request& req, Response& res) { HandleManagementGatewayCA(*s, req, res); });
}

}  // namespace corvane::api
