// The dynamic DNS refresh: every enabled provider at once for the caller, answered with the
// configuration redacted, its validation and the providers' statuses. It compiles no plan.
#include "base/json/codec.h"
#include "config/codec_field.h"
#include "router/api/config_secrets.h"
#include "router/api/detail/config_answers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/service/errors.h"
#include "router/service/feeds/refresh.h"
#include "router/service/memory/large_work.h"
#include "router/service/service.h"
#include "router/service/wan/dynamic_dns.h"
#include "router/service/wan/wan.h"

namespace corvane::api {

// The handler makes one service call and then only chooses the status and the body's shape. The
// outcome carries a result beside its error, so failures are answered with the result too.
void Server::RegisterDynamicDNSRoutes() {
  mux_.Handle("POST /v1/dns/dynamic/refresh", service::LargeWork::kDynamicDNSRefresh,
              [this](Request& req, Response& res) {
                service::RefreshOutcome<service::DynamicDNSRefreshResult> outcome =
                    service_->wan().RefreshDynamicDNS(req.context, ActorFromRequest(req));
                // Done before the branches, as each of them sends the configuration.
                outcome.result.config = RedactConfigSecrets(std::move(outcome.result.config));
                if (!outcome.error) {
                  WriteJSON(res, 200, outcome.result);
                  return;
                }
                const base::Error& err = *outcome.error;
                // The bare result is sent without an error wrapper; its validation part tells the
                // caller what is wrong.
                if (base::Is(err, service::kErrInvalidConfig)) {
                  WriteJSON(res, 400, outcome.result);
                  return;
                }
                // Here the body has "error" and "result" side by side; a live apply that still
                // awaits confirmation, for example, gives 409.
                WriteResultError(res, detail::IsApplyConflict(err) ? 409 : 500, err,
                                 outcome.result);
              });
}

}  // namespace corvane::api
