/*
 * Wires up the API server's routes and answers some of them from memory. RegisterRoutes fills the
 * route table; a store view registered through HandleStoreView runs its handler once, keeps the
 * 200 answer under a change mark, and later replays it through FromKept. ServeFromMemory looks for
 * such a route, runs the gate on remembered data and either answers or tells the caller how to
 * dispatch the request. Without a StoreChanges object there is no mark, so nothing is kept or
 * replayed.
 */
#include "router/api/server.h"

#include "base/text.h"
#include "router/api/detail/server_memory.h"
#include "router/api/response.h"
#include "router/api/store_changes.h"

namespace corvane::api {

Server::Server(service::Service* service, const base::Logger& logger, std::string_view ui_dir,
               std::string_view username, std::string_view password)
    : Server(service, logger, ui_dir, username, password, {}) {}

Server::Server(service::Service* service, const base::Logger& logger, std::string_view ui_dir,
               std::string_view username, std::string_view password,
               std::function<base::Time()> now)
    : Server(service, logger, ui_dir, username, password, std::move(now), nullptr) {}

std::unique_ptr<Server> NewServerWithStaticDirAndBasicAuth(
    service::Service* service, const base::Logger& logger, std::string_view ui_dir,
    std::string_view username, std::string_view password, StoreChanges* changes) {
  return std::make_unique<Server>(service, logger, ui_dir, username, password, nullptr, changes);
}

// The slash in the prefix keeps out look-alikes: "/v1/router" matches, "/v10/router" does not.
bool IsAPIPath(std::string_view path) { return path == "/v1" || path.starts_with("/v1/"); }

// The route table, in the order of the API's reference; each area adds its rows.
void Server::RegisterRoutes() {
  auto bind = [this](void (Server::*handler)(Request&, Response&) const) {
    return [this, handler](Request& req, Response& res) { (this->*handler)(req, res); };
  };
  // Health and version answer from memory; every other route's class is where its area
  // registers it.
  mux_.HandleFromMemory(
      "GET /v1/router/health",
      [this](Request& req, Response& res) { return HealthFromMemory(req, res); },
      bind(&Server::HandleHealth));
  mux_.HandleFromMemory(
      "GET /v1/router/version",
      [this](Request& req, Response& res) {
        HandleVersion(req, res);
        return true;
      },
      bind(&Server::HandleVersion));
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
  RegisterObservabilityEventRoutes();
  RegisterObservabilityViewRoutes();
  mux_.Handle("/", bind(&Server::HandleFallback));
}

std::optional<ChangeMark> Server::MemoryMark() const {
  if (changes_ == nullptr) return std::nullopt;
  return changes_->Mark();
}

// Empties the slots but leaves them in place, because the registered routes hold references to
// them.
void Server::DropKeptAnswers() const {
  memory_->config.Forget();
  memory_->pending.Forget();
  for (auto& kept : memory_->views) kept.Forget();
}

// The returned handler holds `kept` by reference, so the slot must keep its address while later
// views are added.
MemoryHandler Server::FromKept(const detail::Kept<Response>& kept) const {
  return [this, &kept](Request&, Response& res) {
    const auto mark = MemoryMark();
    auto answer = mark ? kept.Find(*mark) : nullptr;
    if (answer == nullptr) return false;
    // The same bytes as when it was kept, the gate's headers included; the body is sent
    // from the kept answer, which the pieces hold while they are written.
    res.status = answer->status;
    res.headers = answer->headers;
    res.close_connection = answer->close_connection;
    res.shared_body = answer->shared_body;
    if (!answer->body.empty()) {
      // This shared_ptr points at the body but shares ownership of the whole answer, so the text
      // is not copied and outlives a Forget during the write.
      res.shared_body.emplace_back(std::shared_ptr<const std::string>(answer, &answer->body));
    }
    res.body.clear();
    return true;
  };
}

void Server::HandleStoreView(std::string_view pattern, Handler handler) {
  detail::Kept<Response>& kept = memory_->views.emplace_back();
  mux_.HandleFromMemory(pattern, FromKept(kept),
                        [this, &kept, handler = std::move(handler)](Request& req, Response& res) {
                          // Taken before the handler reads the store: if a write lands meanwhile,
                          // the answer is filed under the older mark. A mark taken afterwards
                          // could present old data as current.
                          const auto mark = MemoryMark();
                          handler(req, res);
                          if (mark && res.status == 200) kept.Keep(*mark, res);
                        });
}

Dispatch Server::ServeFromMemory(Request& req, Response& res) const {
  const MemoryHandler* from_memory = mux_.FromMemory(req);
  if (from_memory == nullptr) return Dispatch::kBlocking;
  const auto mark = MemoryMark();
  if (!mark) return Dispatch::kQuick;
  // Set before the gate runs, so that a refusal carries these headers too.
  SetSecurityHeaders(res);
  switch (Gate(req, res, &*mark)) {
    case GateOutcome::kNeedsStore:
      return Dispatch::kQuick;
    case GateOutcome::kPass:
      // The gate let the request through but no answer is held for the current mark, so the
      // ordinary handler has to build one.
      if (!(*from_memory)(req, res)) return Dispatch::kQuick;
      break;
    case GateOutcome::kAnswered:
      break;
  }
  // Reached only when the answer is complete, whether from the route or as the gate's refusal;
  // requests handed on return earlier and are not logged here.
  logger_->Debug("router api request", {{"method", req.method}, {"path", req.path}});
  return Dispatch::kAnswered;
}

}  // namespace corvane::api
