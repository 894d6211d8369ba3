// The device views: DHCP leases, local DNS hosts, devices, device identities and
// neighbours; the static lease, DNS host and device identity changes.
#include "config/dns.h"
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/leases/leases.h"
#include "router/api/detail/change_answers.h"
#include "router/api/detail/read_answers.h"
#include "router/api/request_readers.h"
#include "router/api/server.h"
#include "router/service/core/core.h"
#include "router/service/devices/devices.h"
#include "router/service/devices/inputs.h"
#include "router/service/devices/records.h"
#include "router/service/memory/large_work.h"
#include "router/service/service.h"

namespace corvane::api {

void Server::RegisterDeviceRoutes() {
  using service::LargeWork;
  service::Service* s = service_;
  mux_.Handle("GET /v1/dhcp/leases", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->devices().ListDHCPLeaseReport(req.context));
  });
  // The stored configuration's hosts, kept in memory between its changes.
  HandleStoreView("GET /v1/dns/hosts", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->devices().ListDNSHosts(req.context), "hosts");
  });
  // Also records the current lease and neighbour sightings as device observations.
  mux_.Handle("GET /v1/devices", LargeWork::kDocumentListing, [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->devices().ListDevices(req.context), "devices");
  });
  mux_.Handle(
      "GET /v1/devices/identities", LargeWork::kDocumentListing, [s](Request& req, Response& res) {
        detail::WriteReadAnswer(res, s->devices().ListDeviceIdentities(req.context), "identities");
      });
  mux_.Handle("GET /v1/devices/neighbors", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->core().ListNeighbors(req.context), "neighbors");
  });
  using service::Service;
  // A lease names its network and a removal its identity, either of which may be missing
  // (404); for the others a "not found" is the server's fault (500).
  mux_.Handle(
      "POST /v1/dhcp/static-leases", LargeWork::kConfigEdit,
      detail::ChangeRoute(*this, s, &Service::devices, 404, &service::Devices::AddStaticLease));
  mux_.Handle("POST /v1/dns/hosts", LargeWork::kConfigEdit,
              detail::ChangeRoute(*this, s, &Service::devices, 500, &service::Devices::AddDNSHost));
  mux_.Handle("POST /v1/devices/identities", LargeWork::kConfigEdit,
              detail::ChangeRoute(*this, s, &Service::devices, 500,
                                  &service::Devices::UpsertDeviceIdentity));
  // The path value and the query's reason are passed on as they came.
  mux_.Handle("DELETE /v1/devices/identities/{id}", LargeWork::kConfigEdit,
              [this, s](Request& req, Response& res) {
                detail::WriteApplyOutcome(
                    res,
                    s->devices().DeleteDeviceIdentity(req.context, req.PathValue("id"),
                                                      QueryValue(req.raw_query, "reason"),
                                                      ActorFromRequest(req)),
                    404);
              });
}

}  // namespace corvane::api
