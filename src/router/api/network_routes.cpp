// The network views: interfaces, kernel routes, connection tracking, WireGuard peers and
// client profiles; the interface assignment and the routing section's single-object
// changes with their lists.
#include "base/format.h"
#include "config/codec_field.h"
#include "config/routing.h"
#include "network/conntrack/conntrack.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "router/api/decode.h"
#include "router/api/detail/change_answers.h"
#include "router/api/detail/read_answers.h"
#include "router/api/request_readers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/service/memory/large_work.h"
#include "router/service/network/inputs.h"
#include "router/service/network/network.h"
#include "router/service/network/views.h"
#include "router/service/service.h"
#include "vpn/wireguard/profile.h"
#include "vpn/wireguard/status.h"

namespace corvane::api {
namespace {

void HandleGetInterface(const service::Service& service, Request& req, Response& res) {
  const std::string_view name = req.PathValue("name");
  auto found = service.network().GetInterface(req.context, name);
  if (!found) {
    WriteError(res, 500, found.error());
    return;
  }
  if (!found->second) {
    WriteErrorText(res, 404, base::Sprintf("interface %q not found", name));
    return;
  }
  WriteSingleKeyJSON(res, 200, "interface", found->first);
}

// Changes nothing; every failure of the profile is the caller's to fix (400), and no
// answer or log line carries the request's private key.
void HandleWireGuardClientConfig(const service::Service& service, Request& req, Response& res) {
  service::WireGuardClientConfigInput input;
  if (auto decoded = DecodeJSON(req, res, input, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  auto profile = service.network().WireGuardClientConfig(req.context, input);
  if (!profile) {
    WriteError(res, 400, profile.error());
    return;
  }
  WriteSingleKeyJSON(res, 200, "profile", *profile);
}

}  // namespace

void Server::RegisterNetworkRoutes() {
  const service::Service* s = service_;
  using service::LargeWork;
  // The interfaces join every configured network, its leases too, to what the host reports;
  // one interface is found among all of them.
  mux_.Handle("GET /v1/interfaces", LargeWork::kDocumentListing, [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->network().ListInterfaces(req.context), "interfaces");
  });
  mux_.Handle("GET /v1/interfaces/{name}", LargeWork::kDocumentListing,
              [s](Request& req, Response& res) { HandleGetInterface(*s, req, res); });
  mux_.Handle("GET /v1/routes", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->network().ListRoutes(req.context), "routes");
  });
  mux_.Handle("GET /v1/conntrack", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(
        res, s->network().ListConntrackReport(req.context, QueryLimit(req.raw_query)));
  });
  mux_.Handle("GET /v1/vpn/wireguard/status", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->network().ListWireGuardStatus(req.context), "peers");
  });
  // The profile is made from the configuration in force, whole.
  mux_.Handle("POST /v1/vpn/wireguard/client-config", LargeWork::kDocumentView,
              [s](Request& req, Response& res) { HandleWireGuardClientConfig(*s, req, res); });
  RegisterRoutingRoutes();
}

void Server::RegisterRoutingRoutes() {
  service::Service* s = service_;
  using service::LargeWork;
  using service::Service;
  // Only the assignment names an object that may be missing (404); for the others a "not
  // found" is the server's fault (500). The lists are the stored configuration's, kept in
  // memory between its changes.
  mux_.Handle(
      "POST /v1/interfaces/assign", LargeWork::kConfigEdit,
      detail::ChangeRoute(*this, s, &Service::network, 404, &service::Network::AssignInterface));
  HandleStoreView("GET /v1/routing/static-routes", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->network().ListStaticRoutes(req.context), "routes");
  });
  mux_.Handle(
      "POST /v1/routing/static-routes", LargeWork::kConfigEdit,
      detail::ChangeRoute(*this, s, &Service::network, 500, &service::Network::AddStaticRoute));
  HandleStoreView("GET /v1/routing/policy-routes", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->network().ListPolicyRoutes(req.context), "routes");
  });
  mux_.Handle(
      "POST /v1/routing/policy-routes", LargeWork::kConfigEdit,
      detail::ChangeRoute(*this, s, &Service::network, 500, &service::Network::AddPolicyRoute));
  HandleStoreView("GET /v1/routing/probe-profiles", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->network().ListRoutingProbeProfiles(req.context),
                            "probe_profiles");
  });
  mux_.Handle("POST /v1/routing/probe-profiles", LargeWork::kConfigEdit,
              detail::ChangeRoute(*this, s, &Service::network, 500,
                                  &service::Network::AddRoutingProbeProfile));
  HandleStoreView("GET /v1/routing/failover", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->network().ListWANFailover(req.context), "failover");
  });
  mux_.Handle(
      "POST /v1/routing/failover", LargeWork::kConfigEdit,
      detail::ChangeRoute(*this, s, &Service::network, 500, &service::Network::AddWANFailover));
  HandleStoreView("GET /v1/routing/load-balance", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->network().ListWANLoadBalance(req.context), "load_balance");
  });
  mux_.Handle(
      "POST /v1/routing/load-balance", LargeWork::kConfigEdit,
      detail::ChangeRoute(*this, s, &Service::network, 500, &service::Network::AddWANLoadBalance));
}

}  // namespace corvane::api
