// The configuration road under /v1/router/config: read, pending state, confirm, pending
// rollback, validate, plan and apply. Every configuration leaves redacted, and every posted
// one has its markers replaced by the stored secrets before anything else sees it.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "base/json/thread_caches.h"
#include "base/text.h"
#include "config/codec.h"
#include "router/api/config_secrets.h"
#include "router/api/decode.h"
#include "router/api/detail/config_answers.h"
#include "router/api/detail/server_memory.h"
#include "router/api/plan_redaction.h"
#include "router/api/response.h"
#include "router/api/secret_restore.h"
#include "router/api/store_changes.h"
#include "router/service/config/configuration.h"
#include "router/service/core/config_reads.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/lifecycle/results.h"
#include "router/service/memory/large_work.h"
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
  if (ErrorStatus(err, 0) != 0) return ErrorStatus(err, 0);
  if (base::Is(err, service::kErrInvalidConfig)) return 400;
  if (base::Is(err, service::kErrNotFound)) return not_found_status;
  return IsApplyConflict(err) ? 409 : 500;
}

namespace {

// ApplyResult as its answer writes it, the configuration already encoded.
struct EncodedApplyResult {
  json::SharedRawMessage config;
  validate::Result validation;
  std::optional<compile::ApplyPlan> plan;
  std::optional<apply::Result> execution;
  std::optional<compile::ApplyPlan> rollback_plan;
  std::optional<apply::Result> rollback_execution;
  std::optional<store::Snapshot> snapshot;
  std::optional<service::PendingLiveApply> pending_confirmation;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = EncodedApplyResult;
    return std::tuple{F("config", &R::config),
                      F("validation", &R::validation),
                      F("plan", &R::plan, kOmitEmpty),
                      F("execution", &R::execution, kOmitEmpty),
                      F("rollback_plan", &R::rollback_plan, kOmitEmpty),
                      F("rollback_execution", &R::rollback_execution, kOmitEmpty),
                      F("snapshot", &R::snapshot, kOmitEmpty),
                      F("pending_confirmation", &R::pending_confirmation, kOmitEmpty)};
  }
};

static_assert(std::tuple_size_v<decltype(service::ApplyResult::JsonFields())> ==
                  std::tuple_size_v<decltype(EncodedApplyResult::JsonFields())>,
              "every field of ApplyResult");

// A configuration text from this size on is a large document's.
constexpr size_t kReleaseAfterConfigBytes = size_t{1} << 20;

}  // namespace

std::shared_ptr<const std::string> EncodeAndDropConfig(config::Config& config) {
  auto text = std::make_shared<const std::string>(json::Encode(config));
  config = config::Config();
  // The heaps keep what a large document and the work on it freed in their lists; given
  // back now, the answer's texts, each a mapping of its own, do not come on top of it.
  if (text->size() >= kReleaseAfterConfigBytes) json::ReleaseThreadMemory();
  return text;
}

std::vector<json::Piece> ApplyAnswerPieces(service::ApplyResult result,
                                           const std::optional<base::Error>& wrap_error) {
  // The configuration is encoded first, so that its decoded copy is let go before the plan
  // (which may hold rendered files of tens of megabytes) is written; its text stays where
  // it lies, and the dnsmasq text, which stands in the plan twice, is escaped as it is sent.
  auto config_text = EncodeAndDropConfig(result.config);
  json::Writer w;
  w.ShareLongStrings();
  if (wrap_error) {
    w.BeginObject();
    w.Key("error");
    w.String(SanitizedAPIErrorMessage(*wrap_error));
    w.Key("result");
  }
  // A temporary: the plan goes as soon as it is written.
  json::EncodeTo(
      w, EncodedApplyResult{.config = {std::move(config_text)},
                            .validation = std::move(result.validation),
                            .plan = std::move(result.plan),
                            .execution = std::move(result.execution),
                            .rollback_plan = std::move(result.rollback_plan),
                            .rollback_execution = std::move(result.rollback_execution),
                            .snapshot = std::move(result.snapshot),
                            .pending_confirmation = std::move(result.pending_confirmation)});
  if (wrap_error) w.EndObject();
  return w.TakePieces();
}

void WriteApplyOutcome(Response& res, service::ApplyOutcome outcome, int not_found_status) {
  // WriteResultAnswer's statuses and forms, written in pieces.
  int status = 200;
  std::optional<base::Error> wrap_error;
  if (outcome.error) {
    status = ApplyFailureStatus(*outcome.error, not_found_status);
    if (ErrorAnswerOf(*outcome.error, status).error_alone) {
      WriteError(res, status, *outcome.error);
      return;
    }
    if (status != 400) wrap_error = std::move(outcome.error);
  }
  WriteJSONPieces(res, status,
                  ApplyAnswerPieces(RedactedApplyResult(std::move(outcome.result)), wrap_error));
}

}  // namespace detail

namespace {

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
  mux_.Handle("POST /v1/router/config/pending/rollback", LargeWork::kPendingRollback,
              bind(&Server::HandleRollbackPendingConfig));
  mux_.Handle("POST /v1/router/config/validate", LargeWork::kValidate,
              bind(&Server::HandleValidateConfig));
  mux_.Handle("POST /v1/router/config/plan", LargeWork::kPlan, bind(&Server::HandlePlanConfig));
  mux_.Handle("POST /v1/router/config/apply", LargeWork::kApply, bind(&Server::HandleApplyConfig));
  mux_.Handle("GET /v1/router/config/export", LargeWork::kConfigExport,
              bind(&Server::HandleExportConfig));
  mux_.Handle("POST /v1/router/config/restore", LargeWork::kRestore,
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
  // A bare configuration document as the body, up to the whole-configuration limit.
  config::Config posted;
  if (auto decoded = DecodeLargeJSON(req, res, posted, false, kMaxConfigJSONBodyBytes); !decoded) {
    WriteError(res, 400, decoded.error());
    return std::nullopt;
  }
  auto resolved = ResolveConfigSecrets(req, std::move(posted));
  if (!resolved) {
    detail::WriteConfigSecretResolutionError(res, resolved.error());
    return std::nullopt;
  }
  return std::move(*resolved);
}

std::expected<config::Config, base::Error> Server::ResolveConfigSecrets(
    const Request& req, config::Config posted) const {
  return api::ResolveConfigSecrets(
      std::move(posted), [this, &req] { return service_->reads().GetConfig(req.context); });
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
  auto got = service_->reads().GetConfig(req.context);
  if (!got) {
    WriteError(res, 500, got.error());
    return;
  }
  auto pending = service_->lifecycle().PendingLiveApply(req.context);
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
  auto pending = service_->lifecycle().PendingLiveApply(req.context);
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
      service_->lifecycle().ConfirmPendingLiveApply(req.context, ActorFromRequest(req));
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
      service_->lifecycle().RollbackPendingLiveApply(req.context, ActorFromRequest(req), reason);
  service::RollbackResult result = RedactedRollbackResult(std::move(outcome.result));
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
    detail::WriteRollbackAnswer(res, status, std::move(result),
                                {.error = &err, .recovered = std::nullopt});
    return;
  }
  detail::WriteRollbackAnswer(res, 200, std::move(result),
                              {.error = nullptr, .recovered = outcome.taken});
}

void Server::HandleValidateConfig(Request& req, Response& res) const {
  auto resolved = DecodeResolvedConfig(req, res);
  if (!resolved) return;
  WriteJSON(res, 200,
            service_->configuration().ValidateNormalizedConfig(req.context, std::move(*resolved)));
}

void Server::HandlePlanConfig(Request& req, Response& res) const {
  auto resolved = DecodeResolvedConfig(req, res);
  if (!resolved) return;
  // The token's hash is taken first, so that the review can take the posted document over
  // instead of holding a copy of it beside it. Neither document is read again: the answer,
  // of many times their size, is written without them. Their hundreds of thousands of small
  // blocks lie free in the thread's heap, where the answer's large buffer cannot reuse them:
  // their pages go back first.
  std::string hash = ConfigReviewHash(*resolved);
  auto review =
      service_->configuration().CompileNormalizedConfigReview(req.context, std::move(*resolved));
  resolved.reset();
  if (review) review->config = {};
  json::ReleaseThreadMemory();
  if (!review) {
    WriteError(res, 500, review.error());
    return;
  }
  json::Writer w;
  // The dnsmasq text, of megabytes, stands in the plan twice: its escaped form is held once.
  w.ShareLongStrings();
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
  WriteJSONWritten(res, 200, w);
}

void Server::HandleApplyConfig(Request& req, Response& res) const {
  detail::ApplyConfigRequest body;
  if (auto decoded = DecodeLargeJSON(req, res, body, false, kMaxConfigJSONBodyBytes); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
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
  // Taken over by the apply, which prepares it in place: the document is held once.
  service::ApplyOutcome outcome = service_->configuration().ApplyReviewedConfigWithAudit(
      req.context, *base, std::move(*resolved), actor, body.reason, "config.apply");
  detail::WriteApplyOutcome(res, std::move(outcome), 404);
}

}  // namespace corvane::api
