// The stored configuration snapshots: list, create, delete, and the rollback to one, which
// the route table's span hands every POST to /v1/router/snapshots/{id}/rollback, whatever
// the id holds.
#include <utility>

#include "base/json/codec.h"
#include "base/text.h"
#include "router/api/config_secrets.h"
#include "router/api/decode.h"
#include "router/api/detail/config_answers.h"
#include "router/api/response.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/service.h"
#include "router/store/config_record.h"

namespace corvane::api {
namespace {

constexpr std::string_view kSnapshotPathPrefix = "/v1/router/snapshots/";
constexpr std::string_view kRollbackSuffix = "/rollback";

// The id of a rollback path, as written (not trimmed; the service trims it).
std::string_view RollbackSnapshotID(std::string_view path) {
  if (path.starts_with(kSnapshotPathPrefix)) path.remove_prefix(kSnapshotPathPrefix.size());
  if (path.ends_with(kRollbackSuffix)) path.remove_suffix(kRollbackSuffix.size());
  return path;
}

}  // namespace

void Server::HandleListSnapshots(Request& req, Response& res) const {
  auto snapshots = service_->ListSnapshots(req.context);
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
  auto created = service_->CreateSnapshot(req.context, ActorFromRequest(req), body.reason);
  if (!created || !*created) {
    const base::Error err =
        created ? base::Error("cannot create snapshot before config is initialized")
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
  if (auto deleted = service_->DeleteSnapshot(req.context, id, ActorFromRequest(req)); !deleted) {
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
  service::RollbackOutcome outcome =
      service_->Rollback(req.context, id, ActorFromRequest(req), body.reason);
  const service::RollbackResult result = RedactedRollbackResult(std::move(outcome.result));
  if (!outcome.error) {
    WriteJSON(res, 200, result);
    return;
  }
  const base::Error& err = *outcome.error;
  if (base::Is(err, service::kErrInvalidConfig)) {
    WriteResultError(res, 400, err, result);
  } else if (base::Is(err, service::kErrNotFound)) {
    WriteResultError(res, 404, err, result);
  } else if (detail::IsApplyConflict(err)) {
    WriteResultError(res, 409, err, result);
  } else if (!base::TrimSpace(result.config.version).empty()) {
    WriteResultError(res, 500, err, result);
  } else {
    WriteError(res, 400, err);
  }
}

}  // namespace corvane::api
