// The answer of the refresh routes: the service's refresh result with its configuration's
// secrets and its plan's secrets redacted (the execution is sent as it is), and the status
// of its error.
#pragma once

#include <utility>

#include "config/codec_field.h"
#include "router/api/config_secrets.h"
#include "router/api/detail/config_answers.h"
#include "router/api/http.h"
#include "router/api/plan_redaction.h"
#include "router/api/response.h"
#include "router/service/feeds/refresh.h"

namespace corvane::api::detail {

// 200 with the result; "invalid router config" 400 with the result alone; the error
// alone where the one table says so (ErrorAnswerOf: no room, no memory); an apply conflict
// 409 and any other error 500, both {"error", "result"}.
template <typename Result>
void WriteRefreshOutcome(Response& res, service::RefreshOutcome<Result> outcome) {
  if (outcome.error && ErrorAnswerOf(*outcome.error, 500).error_alone) {
    WriteError(res, 500, *outcome.error);
    return;
  }
  Result result = std::move(outcome.result);
  result.config = RedactConfigSecrets(std::move(result.config));
  if (result.plan) result.plan = RedactPlan(std::move(*result.plan));
  if (!outcome.error || ApplyFailureStatus(*outcome.error, /*not_found_status=*/500) == 400) {
    WriteJSONSharingLongStrings(res, outcome.error ? 400 : 200, result);
    return;
  }
  WriteResultAnswer(res, outcome.error, result, /*not_found_status=*/500);
}

}  // namespace corvane::api::detail
