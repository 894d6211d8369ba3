// The stored configuration snapshots: list, create, delete, and the rollback to one, which
// the route table's span hands every POST to /v1/router/snapshots/{id}/rollback, whatever
// the id holds.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/json/codec.h"
#include "base/json/thread_caches.h"
#include "base/text.h"
#include "router/api/config_secrets.h"
#include "router/api/decode.h"
#include "router/api/detail/config_answers.h"
#include "router/api/response.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/service.h"
#include "router/store/config_record.h"

namespace corvane::api {
namespace {

// The prefix keeps its trailing slash and the suffix its leading one, so cutting both off a path
// leaves the bare id between them.
constexpr std::string_view kSnapshotPathPrefix = "/v1/router/snapshots/";
constexpr std::string_view kRollbackSuffix = "/rollback";

// RollbackResult as its answer writes it, the configuration already encoded.
struct EncodedRollbackResult {
  // JSON text that is already encoded, so writing the answer needs no second, structured copy of
  // the configuration.
  json::SharedRawMessage config;
  store::Snapshot snapshot;
  std::optional<store::Snapshot> backup;
  std::optional<compile::ApplyPlan> plan;
  std::optional<apply::Result> execution;
  std::optional<compile::ApplyPlan> restore_plan;
  std::optional<apply::Result> restore_execution;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = EncodedRollbackResult;
    // `config` and `snapshot` are written in every answer; the kOmitEmpty fields drop out when
    // they hold nothing, so a client must take a missing "backup" or "plan" as absent.
    return std::tuple{F("config", &R::config),
                      F("snapshot", &R::snapshot),
                      F("backup", &R::backup, kOmitEmpty),
                      F("plan", &R::plan, kOmitEmpty),
                      F("execution", &R::execution, kOmitEmpty),
                      F("restore_plan", &R::restore_plan, kOmitEmpty),
                      F("restore_execution", &R::restore_execution, kOmitEmpty)};
  }
};

// Compares only the number of fields: one added to service::RollbackResult alone stops the build
// until it is mirrored here, but a renamed or swapped field passes unnoticed.
static_assert(std::tuple_size_v<decltype(service::RollbackResult::JsonFields())> ==
                  std::tuple_size_v<decltype(EncodedRollbackResult::JsonFields())>,
              "every field of RollbackResult");

}  // namespace

namespace detail {

// Writes one of three shapes: the bare result, {"error":...,"result":{...}} when `wrap.error` is
// set, or {"recovered":...,"rollback":{...}} when only `wrap.recovered` is. The error wins if both
// are set. `result` comes by value so that its parts can be moved out and freed during the
// writing; `wrap.error` is only pointed to and must outlive the call.
void WriteRollbackAnswer(Response& res, int status, service::RollbackResult result,
                         const RollbackWrap& wrap) {
  // Some errors are answered without any result. This is decided with the caller's status, before
  // that status is recomputed below.
  if (wrap.error != nullptr && ErrorAnswerOf(*wrap.error, status).error_alone) {
    WriteError(res, status, *wrap.error);
    return;
  }
  // The documents the rollback let go lie in the heaps' lists, where the answer's large
  // texts, each a mapping of its own, cannot reuse them: their pages go back first.
  json::ReleaseThreadMemory();
  // The configuration is encoded before the writer exists, and from here on only its text is used.
  auto config_text = EncodeAndDropConfig(result.config);
  if (wrap.error != nullptr) status = ErrorStatus(*wrap.error, status);
  json::Writer w;
  w.ShareLongStrings();
  const bool wrapped = wrap.error != nullptr || wrap.recovered.has_value();
  if (wrap.error != nullptr) {
    w.BeginObject();
    w.Key("error");
    w.String(SanitizedAPIErrorMessage(*wrap.error));
    w.Key("result");
  } else if (wrap.recovered) {
    w.BeginObject();
    w.Key("recovered");
    w.Bool(*wrap.recovered);
    w.Key("rollback");
  }
  // A temporary: the plan goes as soon as it is written.
  json::EncodeTo(w,
                 EncodedRollbackResult{.config = {std::move(config_text)},
                                       .snapshot = std::move(result.snapshot),
                                       .backup = std::move(result.backup),
                                       .plan = std::move(result.plan),
                                       .execution = std::move(result.execution),
                                       .restore_plan = std::move(result.restore_plan),
                                       .restore_execution = std::move(result.restore_execution)});
  // Closes the object that either wrapping branch opened; the bare result opened none.
  if (wrapped) w.EndObject();
  WriteJSONPieces(res, status, w.TakePieces());
}

}  // namespace detail

void Server::HandleListSnapshots(Request& req, Response& res) const {
  auto snapshots = service_->lifecycle().ListSnapshots(req.context);
  if (!snapshots) {
    WriteError(res, 500, snapshots.error());
    return;
  }
  detail::WriteSingleKeyJSON(res, 200, "snapshots", *snapshots);
}

void Server::HandleCreateSnapshot(Request& req, Response& res) const {
  detail::ReasonRequest body;
  if (auto decoded = DecodeJSON(req, res, body, true); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  auto created =
      service_->lifecycle().CreateSnapshot(req.context, ActorFromRequest(req), body.reason);
  // Two failures meet here: the call itself failed, or it succeeded but returned no snapshot
  // because there is no configuration yet. The second carries no error, so one is made for it.
  if (!created || !*created) {
    const base::Error err = created
                                ? base::Error("cannot create snapshot before config is initialized")
                                : created.error();
    WriteError(res, detail::IsApplyConflict(err) ? 409 : 400, err);
    return;
  }
  detail::WriteSingleKeyJSON(res, 201, "snapshot", **created);
}

void Server::HandleDeleteSnapshot(Request& req, Response& res) const {
  const std::string_view id = base::TrimSpace(req.PathValue("id"));
  if (id.empty()) {
    WriteErrorText(res, 400, "snapshot id is required");
    return;
  }
  if (auto deleted = service_->lifecycle().DeleteSnapshot(req.context, id, ActorFromRequest(req));
      !deleted) {
    // An error that is neither "not found" (404) nor an apply conflict (409) is answered with 400.
    const base::Error& err = deleted.error();
    int status = 400;
    if (base::Is(err, service::kErrNotFound)) {
      status = 404;
    } else if (detail::IsApplyConflict(err)) {
      status = 409;
    }
    WriteError(res, status, err);
    return;
  }
  WriteJSONText(res, 200, R"({"ok":true})");
}

// Not trimmed: the service trims it.
std::string_view Server::RollbackSnapshotID(std::string_view path) {
  // Works by cutting both ends, so slashes inside the id survive:
  // "/v1/router/snapshots/a/b/rollback" gives "a/b", and "/v1/router/snapshots//rollback" gives
  // "", which HandleRollback answers with 400. The returned view points into `path`'s characters
  // and lives no longer than they do.
  if (!path.starts_with(kSnapshotPathPrefix)) return {};
  path.remove_prefix(kSnapshotPathPrefix.size());
  if (path.ends_with(kRollbackSuffix)) path.remove_suffix(kRollbackSuffix.size());
  return path;
}

void Server::HandleRollback(Request& req, Response& res) const {
  const std::string_view id = RollbackSnapshotID(req.path);
  if (id.empty()) {
    WriteErrorText(res, 400, "snapshot id is required");
    return;
  }
  detail::ReasonRequest body;
  if (auto decoded = DecodeJSON(req, res, body, true); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  // `outcome` stays a named local because `err` below refers to its error after its result has
  // been moved out.
  service::RollbackOutcome outcome =
      service_->lifecycle().Rollback(req.context, id, ActorFromRequest(req), body.reason);
  // Redaction comes before the branch on the error, since failed rollbacks may send the result
  // too.
  service::RollbackResult result = RedactedRollbackResult(std::move(outcome.result));
  if (!outcome.error) {
    detail::WriteRollbackAnswer(res, 200, std::move(result), {});
    return;
  }
  const base::Error& err = *outcome.error;
  // The known error kinds are tested first, and 500 remains for an unclassified failure that still
  // left a configuration to report.
  int status = 500;
  if (base::Is(err, service::kErrInvalidConfig)) {
    status = 400;
  } else if (base::Is(err, service::kErrNotFound)) {
    status = 404;
  } else if (detail::IsApplyConflict(err)) {
    // Reached only by unclassified errors. A blank configuration version means there is no result
    // worth sending, so the error goes out alone with 400; with a version such as "v3" the answer
    // is a 500 that wraps the result.
    status = 409;
  } else if (base::TrimSpace(result.config.version).empty()) {
    WriteError(res, 400, err);
    return;
  }
  detail::WriteRollbackAnswer(res, status, std::move(result),
                              {.error = &err, .recovered = std::nullopt});
}

}  // namespace corvane::api
