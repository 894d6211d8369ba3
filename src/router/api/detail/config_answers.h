// What the configuration, snapshot and audit handlers share: the body records, the status
// of a service error, the answer of a failed secret restore and the review store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/json/fields.h"
#include "config/codec_field.h"
#include "router/api/config_export.h"
#include "router/api/http.h"
#include "router/api/response.h"
#include "router/api/review_tokens.h"
#include "router/api/server.h"
#include "router/service/config/config_apply.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/results.h"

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

// The status of an apply's (or a refresh's) error: the one table's (ErrorAnswerOf: no
// room 507, the memory budget's refusal of its host programs 503), "invalid router config"
// 400, "not found" `not_found_status`, a conflict 409, anything else 500.
[[nodiscard]] int ApplyFailureStatus(const base::Error& err, int not_found_status);

// 200 with `result` without an error; else the error's status, with the result alone for
// "invalid router config", the error alone where the one table says so (ErrorAnswerOf),
// and as {"error", "result"} otherwise.
template <typename R>
void WriteResultAnswer(Response& res, const std::optional<base::Error>& error, const R& result,
                       int not_found_status) {
  if (!error) {
    WriteJSON(res, 200, result);
    return;
  }
  const int status = ApplyFailureStatus(*error, not_found_status);
  if (status == 400) {
    WriteJSON(res, 400, result);
    return;
  }
  WriteResultError(res, status, *error, result);
}

// An apply's answer: the text WriteResultAnswer gives of the redacted result, sent in pieces
// (ApplyAnswerPieces).
void WriteApplyOutcome(Response& res, service::ApplyOutcome outcome, int not_found_status);

// The text of `config`, which is let go (a large document's heaps given back after it): for
// the answers that write their configuration first and the rest after it is gone.
[[nodiscard]] std::shared_ptr<const std::string> EncodeAndDropConfig(config::Config& config);

// The text of json::Encode(result), or with `wrap_error` that of WriteResultError's
// {"error", "result"}, in pieces that follow one another: the configuration is encoded and
// `result`'s decoded copy let go before the rest is written.
[[nodiscard]] std::vector<json::Piece> ApplyAnswerPieces(
    service::ApplyResult result, const std::optional<base::Error>& wrap_error);

// What a rollback's answer puts its result in: nothing, {"error": text, "result": ...} when
// `error` is set, else {"recovered": bool, "rollback": ...} when `recovered` is.
struct RollbackWrap {
  const base::Error* error = nullptr;
  std::optional<bool> recovered;
};

// The answer of a rollback's (redacted) `result`, as json::Encode writes it inside `wrap`,
// sent in pieces: the configuration is encoded and let go before the plan is written, and
// the plan's long texts (its dnsmasq text stands in it twice) are held once.
void WriteRollbackAnswer(Response& res, int status, service::RollbackResult result,
                         const RollbackWrap& wrap);

}  // namespace detail
}  // namespace corvane::api
