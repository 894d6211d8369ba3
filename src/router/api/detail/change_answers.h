// The change pattern of the single-object routes: the input decoded from the body
// (required; a decoding failure 400 {"error"}), one service operation with the caller's
// actor, and its outcome answered as an apply's (redacted; see WriteApplyOutcome).
#pragma once

#include <string_view>
#include <utility>

#include "router/api/decode.h"
#include "router/api/detail/config_answers.h"
#include "router/api/http.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/service/service.h"

namespace corvane::api::detail {

// `call` (const Input&) -> service::ApplyOutcome. "not found" answers `not_found_status`:
// 404 where the route names an object that may be missing, 500 elsewhere.
template <typename Input, typename Call>
void HandleChange(Request& req, Response& res, int not_found_status, const Call& call) {
  Input input;
  if (auto decoded = DecodeJSON(req, res, input, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  WriteApplyOutcome(res, call(std::as_const(input)), not_found_status);
}

// The route of the operation `op` (context, actor, input) of the service's area `area`.
// `server` and `service` outlive the route table.
template <typename Area, typename Input>
Handler ChangeRoute(const Server& server, service::Service* service,
                    Area& (service::Service::*area)(), int not_found_status,
                    service::ApplyOutcome (Area::*op)(const base::Context&, std::string_view,
                                                      const Input&)) {
  return [&server, service, area, not_found_status, op](Request& req, Response& res) {
    HandleChange<Input>(req, res, not_found_status, [&](const Input& input) {
      return ((service->*area)().*op)(req.context, server.ActorFromRequest(req), input);
    });
  };
}

}  // namespace corvane::api::detail
