// The native management gateway of the daemon: its certificate prepared at start, its HTTPS
// listener serving the API and its HTTP listener redirecting to it, both retrying every 2 s
// while their address cannot be listened on and reporting to the gateway status tracker.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "router/api/http.h"
#include "router/api/http_server.h"

namespace corvane::api {
class Server;
}  // namespace corvane::api
namespace corvane::management {
class GatewayTracker;
}  // namespace corvane::management

namespace corvane::corvane {

inline constexpr std::chrono::seconds kGatewayRetryInterval{2};

// The host part of a URL for a listen address: brackets around an IPv6 host, and ":port"
// unless the port is 443 ("fd00::1", "443" gives "[fd00::1]").
[[nodiscard]] std::string URLHostForListen(std::string_view host, std::string_view port);

// A handler that answers every request 301 with a Location on the HTTPS address: the
// request's escaped path (one "/" when empty) and its query as received; never the Host
// header. GET and HEAD also get a short hypertext note. Error: the address's own.
[[nodiscard]] std::expected<api::Handler, base::Error> NativeManagementRedirectHandler(
    std::string_view https_listen);

// Reports ("ok", "listener started") to `sink` (may be null) under `listener`, then serves
// as ServeRouterHTTPServer does.
[[nodiscard]] base::Status ServeManagedGatewayHTTPServer(
    const base::Logger& logger, api::HttpServer& server, const std::string& label,
    const std::string& cert, const std::string& key, management::GatewayTracker* sink,
    const std::string& listener);

// Serves `server` on a thread of its own: each attempt reports ("warning", "listener
// starting"); an attempt that fails otherwise than by the server's shutdown reports
// ("degraded", its error), logs WARN "<label> server unavailable; retrying" with "addr",
// "retry_interval" and "error", and the next follows after `retry`, unless `ctx` ends
// first. The thread ends when the server is shut down.
[[nodiscard]] std::thread StartRetryingManagedGatewayServer(
    const base::Context& ctx, const base::Logger& logger, api::HttpServer& server,
    std::string label, std::string cert, std::string key, management::GatewayTracker* sink,
    std::string listener, std::chrono::nanoseconds retry = kGatewayRetryInterval);

// The gateway's servers and their threads; empty when no HTTPS address is configured.
struct NativeGateway {
  std::unique_ptr<api::HttpServer> https;
  std::unique_ptr<api::HttpServer> redirect;
  std::vector<std::thread> threads;
};

struct GatewaySettings {
  std::string https_listen;
  std::string redirect_listen;
  std::string tls_state_dir;
  std::vector<std::string> hosts;  // the certificate hosts of the start-up checks
  api::HttpServerSettings limits;
  std::chrono::nanoseconds retry = kGatewayRetryInterval;
};

// Prepares the certificate (ERROR "prepare native management gateway certificate" on
// failure), hands it to `tracker`, logs INFO "native management gateway certificate ready",
// and starts the HTTPS listener and, when configured, the redirect (ERROR "prepare native
// management gateway redirect" on failure). Nothing after a logged failure; the servers
// serve until shut down. `api_server`, `tracker` and `logger` must outlive them.
[[nodiscard]] std::optional<NativeGateway> StartNativeManagementGateway(
    const base::Context& ctx, const GatewaySettings& settings, const api::Server& api_server,
    management::GatewayTracker& tracker, const base::Logger& logger);

}  // namespace corvane::corvane
