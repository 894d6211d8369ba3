// What the configuration, snapshot and audit handlers share: the body records, the status
// of a service error, the answer of a failed secret restore and the review store.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/json/fields.h"
#include "router/api/config_export.h"
#include "router/api/http.h"
#include "router/api/response.h"
#include "router/api/review_tokens.h"
#include "router/api/server.h"
#include "router/config/codec_field.h"
#include "router/service/config/config_apply.h"
#include "router/service/errors.h"

namespace corvane::api {

struct Server::ConfigReviewStore {
  explicit ConfigReviewStore(std::function<base::Time()> now) : reviews(std::move(now)) {}
  ConfigReviews<service::ConfigReviewBase> reviews;
};

namespace detail {

struct ReasonRequest {
  std::string reason;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("reason", &ReasonRequest::reason)};
  }
};

struct ApplyConfigRequest {
  config::Config config;
  std::string reason;
  std::string review_token;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = ApplyConfigRequest;
    return std::tuple{F("config", &R::config), F("reason", &R::reason),
                      F("review_token", &R::review_token)};
  }
};

struct RestoreConfigRequest {
  std::optional<ConfigExportEnvelope> export_envelope;
  std::optional<config::Config> config;
  bool apply = false;
  std::string reason;
  std::string review_token;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = RestoreConfigRequest;
    return std::tuple{F("export", &R::export_envelope), F("config", &R::config),
                      F("apply", &R::apply), F("reason", &R::reason),
                      F("review_token", &R::review_token)};
  }
};

using api::WriteSingleKeyJSON;

// "unsafe live apply", "router config changed during operation" or "pending live apply
// requires confirmation", at any depth.
[[nodiscard]] bool IsApplyConflict(const base::Error& err);

// 400 for kErrRedactedSecretUnresolved, 500 for anything else.
void WriteConfigSecretResolutionError(Response& res, const base::Error& err);

// A change's answer from its error and its result (redacted already): 200 with the
// result; "invalid router config" 400 with the result alone; "not found"
// `not_found_status`; a conflict 409; else 500; the last three {"error", "result"}.
template <typename Result>
void WriteChangeOutcome(Response& res, const std::optional<base::Error>& error,
                        const Result& result, int not_found_status = 500) {
  if (!error) {
    WriteJSON(res, 200, result);
    return;
  }
  if (base::Is(*error, service::kErrInvalidConfig)) {
    WriteJSON(res, 400, result);
    return;
  }
  int status = 500;
  if (base::Is(*error, service::kErrNotFound)) {
    status = not_found_status;
  } else if (IsApplyConflict(*error)) {
    status = 409;
  }
  WriteResultError(res, status, *error, result);
}

// An apply's answer: WriteChangeOutcome with the result redacted.
void WriteApplyOutcome(Response& res, service::ApplyOutcome outcome, int not_found_status);

}  // namespace detail
}  // namespace corvane::api
