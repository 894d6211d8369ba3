// The configuration road under /v1/router/config: read, pending state, confirm, pending
// rollback, validate, plan and apply. Every configuration leaves redacted, and every posted
// one has its markers replaced by the stored secrets before anything else sees it.
#include <future>
#include <string>
#include <utility>

#include "base/json/codec.h"
#include "base/text.h"
#include "router/api/config_secrets.h"
#include "router/api/decode.h"
#include "router/api/detail/config_answers.h"
#include "router/api/detail/server_memory.h"
#include "router/api/plan_redaction.h"
#include "router/api/response.h"
#include "router/api/secret_restore.h"
#include "router/api/store_changes.h"
#include "router/config/codec.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/service.h"

namespace corvane::api {

namespace detail {

bool IsApplyConflict(const base::Error& err) {
  return base::Is(err, service::kErrUnsafeLiveApply) || base::Is(err, service::kErrConfigChanged) ||
         base::Is(err, service::kErrPendingLiveApply);
}

void WriteConfigSecretResolutionError(Response& res, const base::Error& err) {
  WriteError(res, base::Is(err, kErrRedactedSecretUnresolved) ? 400 : 500, err);
}

int ApplyFailureStatus(const base::Error& err, int not_found_status) {
  if (base::Is(err, service::kErrInvalidConfig)) return 400;
  if (base::Is(err, service::kErrNotFound)) return not_found_status;
  return IsApplyConflict(err) ? 409 : 500;
}

void WriteApplyOutcome(Response& res, service::ApplyOutcome outcome, int not_found_status) {
  WriteResultAnswer(res, outcome.error, RedactedApplyResult(std::move(outcome.result)),
                    not_found_status);
}

}  // namespace detail

namespace {

// A decoded body's text is dead: a configuration of megabytes goes before the work on the
// document it gave begins.
void ReleaseBody(Request& req) { std::string().swap(req.body); }

// A bare configuration document as the body, up to the whole-configuration limit.
base::Status DecodeConfigBody(const Request& req, Response& res, config::Config& dest) {
  return DecodeJSONWith(
      req, res, false,
      [&dest](std::string_view text) -> base::Status {
        auto decoded = config::DecodeStrict(text);
        if (!decoded) return std::unexpected(decoded.error());
        dest = std::move(*decoded);
        return {};
      },
      kMaxConfigJSONBodyBytes);
}

void WritePending(json::Writer& w, const std::optional<service::PendingLiveApply>& pending) {
  if (pending) {
    json::EncodeTo(w, *pending);
  } else {
    w.Null();
  }
}

}  // namespace

void Server::ConfigReviewStoreDeleter::operator()(ConfigReviewStore* store) const {
  delete store;  // NOLINT(cppcoreguidelines-owning-memory): the unique_ptr's deleter
}

std::unique_ptr<Server::ConfigReviewStore, Server::ConfigReviewStoreDeleter>
Server::NewConfigReviewStore(std::function<base::Time()> now) {
  return std::unique_ptr<ConfigReviewStore, ConfigReviewStoreDeleter>(
      new ConfigReviewStore(std::move(now)));  // NOLINT(cppcoreguidelines-owning-memory)
}

void Server::RegisterConfigRoutes() {
  using service::LargeWork;
  auto bind = [this](void (Server::*handler)(Request&, Response&) const) {
    return [this, handler](Request& req, Response& res) { (this->*handler)(req, res); };
  };
  // Both reads are kept while nothing awaits confirmation, and then answer from memory.
  mux_.HandleFromMemory("GET /v1/router/config", FromKept(memory_->config),
                        bind(&Server::HandleGetConfig));
  mux_.HandleFromMemory("GET /v1/router/config/pending", FromKept(memory_->pending),
                        bind(&Server::HandlePendingConfig));
  mux_.Handle("POST /v1/router/config/confirm", LargeWork::kConfirm,
              bind(&Server::HandleConfirmConfig));
  mux_.Handle("POST /v1/router/config/pending/rollback", LargeWork::kRollback,
              bind(&Server::HandleRollbackPendingConfig));
  mux_.Handle("POST /v1/router/config/validate", LargeWork::kValidate,
              bind(&Server::HandleValidateConfig));
  mux_.Handle("POST /v1/router/config/plan", LargeWork::kPlan, bind(&Server::HandlePlanConfig));
  mux_.Handle("POST /v1/router/config/apply", LargeWork::kApply, bind(&Server::HandleApplyConfig));
  mux_.Handle("GET /v1/router/config/export", LargeWork::kConfigExport,
              bind(&Server::HandleExportConfig));
  mux_.Handle("POST /v1/router/config/restore", LargeWork::kApply,
              bind(&Server::HandleRestoreConfig));
  mux_.Handle("GET /v1/router/snapshots", LargeWork::kSnapshotList,
              bind(&Server::HandleListSnapshots));
  mux_.Handle("POST /v1/router/snapshots", LargeWork::kSnapshotCreate,
              bind(&Server::HandleCreateSnapshot));
  mux_.Handle("DELETE /v1/router/snapshots/{id}", LargeWork::kSnapshotDelete,
              bind(&Server::HandleDeleteSnapshot));
  mux_.Handle("GET /v1/router/audit", bind(&Server::HandleListAudit));
  mux_.Handle("GET /v1/router/audit/export", bind(&Server::HandleExportAudit));
  // The id is what lies between, as written: it may hold slashes and dots.
  mux_.HandleSpan("POST", "/v1/router/snapshots/", "/rollback", LargeWork::kRollback,
                  bind(&Server::HandleRollback));
}

std::optional<config::Config> Server::DecodeResolvedConfig(Request& req, Response& res) const {
  config::Config posted;
  if (auto decoded = DecodeConfigBody(req, res, posted); !decoded) {
    WriteError(res, 400, decoded.error());
    return std::nullopt;
  }
  ReleaseBody(req);
  auto resolved = ResolveConfigSecrets(req, std::move(posted));
  if (!resolved) {
    detail::WriteConfigSecretResolutionError(res, resolved.error());
    return std::nullopt;
  }
  return std::move(*resolved);
}

std::expected<config::Config, base::Error> Server::ResolveConfigSecrets(
    const Request& req, config::Config posted) const {
  return api::ResolveConfigSecrets(std::move(posted),
                                   [this, &req] { return service_->GetConfig(req.context); });
}

void Server::HandleGetConfig(Request& req, Response& res) const {
  // One build at a time; whoever waited finds the answer kept, unless a live apply awaits
  // confirmation (then none is kept, and each builds its own).
  std::lock_guard building(memory_->config_build);
  const auto mark = MemoryMark();
  if (auto kept = mark ? memory_->config.Find(*mark) : nullptr) {
    // Its body only: the headers are this request's.
    SetJSONHeaders(res);
    res.status = kept->status;
    res.shared_body = {std::shared_ptr<const std::string>(kept, &kept->body)};
    res.body.clear();
    return;
  }
  auto got = service_->GetConfig(req.context);
  if (!got) {
    WriteError(res, 500, got.error());
    return;
  }
  auto pending = service_->PendingLiveApply(req.context);
  if (!pending) {
    WriteError(res, 500, pending.error());
    return;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("config");
  json::EncodeTo(w, RedactConfigSecrets(*got->first));
  w.Key("pending_confirmation");
  WritePending(w, *pending);
  w.Key("persisted");
  w.Bool(got->second);
  w.EndObject();
  WriteJSONText(res, 200, w.Take());
  if (mark && !*pending) memory_->config.Keep(*mark, res);
}

void Server::HandlePendingConfig(Request& req, Response& res) const {
  const auto mark = MemoryMark();
  auto pending = service_->PendingLiveApply(req.context);
  if (!pending) {
    WriteError(res, 500, pending.error());
    return;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("pending");
  w.Bool(pending->has_value());
  w.Key("pending_confirmation");
  WritePending(w, *pending);
  w.EndObject();
  WriteJSONText(res, 200, w.Take());
  if (mark && !*pending) memory_->pending.Keep(*mark, res);
}

void Server::HandleConfirmConfig(Request& req, Response& res) const {
  service::ConfirmOutcome outcome =
      service_->ConfirmPendingLiveApply(req.context, ActorFromRequest(req));
  if (outcome.error) {
    const base::Error& err = *outcome.error;
    int status = 500;
    if (base::Is(err, service::kErrNotFound)) {
      status = 404;
    } else if (detail::IsApplyConflict(err)) {
      status = 409;
    }
    WriteError(res, status, err);
    return;
  }
  detail::WriteSingleKeyJSON(res, 200, "pending_confirmation", outcome.status);
}

void Server::HandleRollbackPendingConfig(Request& req, Response& res) const {
  detail::ReasonRequest body;
  if (auto decoded = DecodeJSON(req, res, body, true); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  std::string reason(base::TrimSpace(body.reason));
  if (reason.empty()) reason = "dashboard pending live apply rollback";
  service::PendingRollbackOutcome outcome =
      service_->RollbackPendingLiveApply(req.context, ActorFromRequest(req), reason);
  const service::RollbackResult result = RedactedRollbackResult(std::move(outcome.result));
  if (outcome.error) {
    const base::Error& err = *outcome.error;
    int status = 500;
    if (base::Is(err, service::kErrNotFound)) {
      status = 404;
    } else if (base::Is(err, service::kErrInvalidConfig)) {
      status = 400;
    } else if (detail::IsApplyConflict(err)) {
      status = 409;
    }
    WriteResultError(res, status, err, result);
    return;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("recovered");
  w.Bool(outcome.taken);
  w.Key("rollback");
  json::EncodeTo(w, result);
  w.EndObject();
  WriteJSONText(res, 200, w.Take());
}

void Server::HandleValidateConfig(Request& req, Response& res) const {
  auto resolved = DecodeResolvedConfig(req, res);
  if (!resolved) return;
  WriteJSON(res, 200, service_->ValidateNormalizedConfig(req.context, std::move(*resolved)));
}

void Server::HandlePlanConfig(Request& req, Response& res) const {
  auto resolved = DecodeResolvedConfig(req, res);
  if (!resolved) return;
  // The token's hash of the configuration is taken beside the review, which only reads the
  // configuration too, so the answer waits for the longer of the two rather than their sum.
  std::future<std::string> config_hash =
      std::async(std::launch::async | std::launch::deferred,
                 [&config = *resolved] { return ConfigReviewHash(config); });
  auto review = service_->CompileNormalizedConfigReview(req.context, *resolved);
  std::string hash = config_hash.get();
  // Neither document is read again: the answer, of many times their size, is written
  // without them.
  resolved.reset();
  if (review) review->config = {};
  if (!review) {
    WriteError(res, 500, review.error());
    return;
  }
  json::Writer w;
  w.BeginObject();
  if (!review->validation.valid) {
    w.Key("validation");
    json::EncodeTo(w, review->validation);
    w.EndObject();
    WriteJSONText(res, 400, w.Take());
    return;
  }
  auto token = reviews_->reviews.Issue(review->base, ActorFromRequest(req), std::move(hash));
  if (!token) {
    WriteError(res, 500, token.error());
    return;
  }
  w.Key("plan");
  json::EncodeTo(w, RedactPlan(std::move(review->plan)));
  w.Key("review_token");
  w.String(*token);
  w.Key("validation");
  json::EncodeTo(w, review->validation);
  w.EndObject();
  WriteJSONText(res, 200, w.Take());
}

void Server::HandleApplyConfig(Request& req, Response& res) const {
  detail::ApplyConfigRequest body;
  if (auto decoded = DecodeJSON(req, res, body, false, kMaxConfigJSONBodyBytes); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  ReleaseBody(req);
  auto resolved = ResolveConfigSecrets(req, std::move(body.config));
  if (!resolved) {
    detail::WriteConfigSecretResolutionError(res, resolved.error());
    return;
  }
  const std::string actor = ActorFromRequest(req);
  auto base = reviews_->reviews.Consume(body.review_token, actor, *resolved);
  if (!base) {
    WriteError(res, 428, base.error());
    return;
  }
  service::ApplyOutcome outcome = service_->ApplyReviewedConfigWithAudit(
      req.context, *base, *resolved, actor, body.reason, "config.apply");
  // Not read again: the answer is written without it.
  *resolved = config::Config{};
  detail::WriteApplyOutcome(res, std::move(outcome), 404);
}

}  // namespace corvane::api
