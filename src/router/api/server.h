// The management API: the one handler that every API listener serves. Its gate sets the
// security headers on every answer and hands the request to the route table; the routes
// reach the router through the Service. The dashboard's built files are served from the
// dashboard directory on every path outside "/v1".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "router/api/http.h"
#include "router/api/mux.h"

namespace corvane::service {
class Service;
}

namespace corvane::api {

// The bootstrap HTTP Basic credentials; both empty when none are configured.
struct BasicAuthConfig {
  std::string username;  // trimmed
  std::string password;  // as given
};

class Server {
 public:
  // `service` (shared, not owned; null only in tests of routes that never reach it) and
  // `logger` must outlive the server. The dashboard directory and the user
  // are trimmed, the password kept as given; every route is registered here. Never fails.
  Server(service::Service* service, const base::Logger& logger, std::string_view ui_dir,
         std::string_view username, std::string_view password);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The gate: the entry of every request, safe to call concurrently.
  void ServeHTTP(Request& req, Response& res) const;

  [[nodiscard]] const std::string& UIDir() const { return ui_dir_; }
  [[nodiscard]] const BasicAuthConfig& Auth() const { return auth_; }

 private:
  void RegisterRoutes();
  void HandleHealth(Request& req, Response& res) const;
  void HandleVersion(Request& req, Response& res) const;
  void HandleFallback(Request& req, Response& res) const;
  void ServeDashboard(Request& req, Response& res) const;
  void ServeDashboardIndex(Request& req, Response& res) const;

  service::Service* service_;
  const base::Logger* logger_;
  Mux mux_;
  std::string ui_dir_;
  BasicAuthConfig auth_;
};

[[nodiscard]] std::unique_ptr<Server> NewServerWithStaticDirAndBasicAuth(service::Service* service,
                                                                         const base::Logger& logger,
                                                                         std::string_view ui_dir,
                                                                         std::string_view username,
                                                                         std::string_view password);

// Where a request path lies in the dashboard directory (absolute, lexically contained).
// Nothing for a path that is refused: empty, with a backslash or a NUL byte, or outside the
// directory. Touches no file. `cleaned` is a rooted, cleaned request path.
[[nodiscard]] std::expected<std::optional<std::string>, base::Error> DashboardStaticPath(
    std::string_view ui_dir, std::string_view cleaned);

// "/v1" itself or any path below it.
[[nodiscard]] bool IsAPIPath(std::string_view path);

}  // namespace corvane::api
