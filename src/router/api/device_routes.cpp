// The device views: DHCP leases, local DNS hosts, devices, device identities and
// neighbours.
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/leases/leases.h"
#include "router/api/detail/read_answers.h"
#include "router/api/server.h"
#include "router/config/dns.h"
#include "router/service/devices/records.h"
#include "router/service/service.h"

namespace corvane::api {

void Server::RegisterDeviceRoutes() {
  service::Service* s = service_;
  mux_.Handle("GET /v1/dhcp/leases", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->ListDHCPLeaseReport(req.context));
  });
  mux_.Handle("GET /v1/dns/hosts", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->ListDNSHosts(req.context), "hosts");
  });
  // Also records the current lease and neighbour sightings as device observations.
  mux_.Handle("GET /v1/devices", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->ListDevices(req.context), "devices");
  });
  mux_.Handle("GET /v1/devices/identities", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->ListDeviceIdentities(req.context), "identities");
  });
  mux_.Handle("GET /v1/devices/neighbors", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(res, s->ListNeighbors(req.context), "neighbors");
  });
}

}  // namespace corvane::api
