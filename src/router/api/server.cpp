#include "router/api/server.h"

#include "base/text.h"

namespace corvane::api {

Server::Server(service::Service* service, const base::Logger& logger, std::string_view ui_dir,
               std::string_view username, std::string_view password)
    : Server(service, logger, ui_dir, username, password, {}) {}

std::unique_ptr<Server> NewServerWithStaticDirAndBasicAuth(service::Service* service,
                                                           const base::Logger& logger,
                                                           std::string_view ui_dir,
                                                           std::string_view username,
                                                           std::string_view password) {
  return std::make_unique<Server>(service, logger, ui_dir, username, password);
}

bool IsAPIPath(std::string_view path) { return path == "/v1" || path.starts_with("/v1/"); }

// The route table, in the order of the API's reference; each area adds its rows.
void Server::RegisterRoutes() {
  auto bind = [this](void (Server::*handler)(Request&, Response&) const) {
    return [this, handler](Request& req, Response& res) { (this->*handler)(req, res); };
  };
  mux_.Handle("GET /v1/router/health", bind(&Server::HandleHealth));
  mux_.Handle("GET /v1/router/version", bind(&Server::HandleVersion));
  RegisterConfigRoutes();
  RegisterAccountRoutes();
  RegisterNetworkRoutes();
  RegisterDeviceRoutes();
  RegisterIntrusionRoutes();
  RegisterRefreshRoutes();
  RegisterDynamicDNSRoutes();
  RegisterManagementRoutes();
  RegisterMeshRoutes();
  RegisterFirewallRoutes();
  RegisterReportRoutes();
  mux_.Handle("/", bind(&Server::HandleFallback));
}

}  // namespace corvane::api
