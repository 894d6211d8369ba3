// The mesh site gateway: its status and inventory, and a coordinator's policy reviewed with
// a token bound to the candidate configuration, then applied with that token. The policy
// comes as the coordinator issues it: no redacted secret is put back, since the candidate
// is built from the stored configuration.
#include <string>
#include <utility>

#include "base/text.h"
#include "config/codec_field.h"
#include "mesh/contract.h"
#include "router/api/decode.h"
#include "router/api/detail/config_answers.h"
#include "router/api/detail/read_answers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/service/config/configuration.h"
#include "router/service/errors.h"
#include "router/service/memory/large_work.h"
#include "router/service/mesh/mesh.h"
#include "router/service/mesh/mesh_gateway.h"
#include "router/service/service.h"

namespace corvane::api {
namespace {

constexpr std::string_view kDefaultMeshApplyReason = "apply Vantel Mesh Site Gateway policy";

struct MeshGatewayPolicyReviewRequest {
  mesh::DesiredPolicy policy;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("policy", &MeshGatewayPolicyReviewRequest::policy)};
  }
};

struct MeshGatewayPolicyApplyRequest {
  mesh::DesiredPolicy policy;
  std::string reason;
  std::string review_token;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = MeshGatewayPolicyApplyRequest;
    return std::tuple{F("policy", &R::policy), F("reason", &R::reason),
                      F("review_token", &R::review_token)};
  }
};

// A policy that breaks the contract is the caller's to fix (400); anything else is ours.
void WritePolicyError(Response& res, const base::Error& err) {
  WriteError(res, base::Is(err, service::kErrInvalidConfig) ? 400 : 500, err);
}

}  // namespace

void Server::RegisterMeshRoutes() {
  using service::LargeWork;
  const service::Service* s = service_;
  mux_.Handle("GET /v1/mesh/gateway/status", LargeWork::kDocumentView,
              [s](Request& req, Response& res) {
                detail::WriteReadAnswer(res, s->mesh().MeshGatewayStatus(req.context), "status");
              });
  mux_.Handle("GET /v1/mesh/gateway/inventory", LargeWork::kDocumentListing,
              [this](Request& req, Response& res) {
                detail::WriteReadAnswer(res, service_->mesh().MeshGatewayInventory(req.context),
                                        "inventory");
              });
  mux_.Handle("POST /v1/mesh/gateway/policy/review", LargeWork::kMeshPolicyReview,
              [this](Request& req, Response& res) { HandleReviewMeshGatewayPolicy(req, res); });
  mux_.Handle("POST /v1/mesh/gateway/policy/apply", LargeWork::kMeshPolicyApply,
              [this](Request& req, Response& res) { HandleApplyMeshGatewayPolicy(req, res); });
}

void Server::HandleReviewMeshGatewayPolicy(Request& req, Response& res) const {
  MeshGatewayPolicyReviewRequest body;
  if (auto decoded = DecodeJSON(req, res, body, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  const std::string actor = ActorFromRequest(req);
  auto review = service_->mesh().ReviewMeshGatewayPolicy(req.context, actor, body.policy);
  if (!review) {
    WritePolicyError(res, review.error());
    return;
  }
  // Bound to the candidate, which the apply builds again from what is stored then.
  WriteReviewWithToken(res, actor, std::move(*review));
}

void Server::HandleApplyMeshGatewayPolicy(Request& req, Response& res) const {
  MeshGatewayPolicyApplyRequest body;
  if (auto decoded = DecodeJSON(req, res, body, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  auto candidate = service_->mesh().MeshGatewayPolicyCandidate(req.context, body.policy);
  if (!candidate) {
    WritePolicyError(res, candidate.error());
    return;
  }
  const std::string actor = ActorFromRequest(req);
  auto base = reviews_->reviews.Consume(body.review_token, actor, *candidate);
  if (!base) {
    WriteError(res, 428, base.error());
    return;
  }
  std::string reason(base::TrimSpace(body.reason));
  if (reason.empty()) reason = kDefaultMeshApplyReason;
  detail::WriteApplyOutcome(
      res,
      service_->configuration().ApplyReviewedConfigWithAudit(
          req.context, *base, std::move(*candidate), actor, reason, "mesh.gateway.policy.applied"),
      404);
}

}  // namespace corvane::api
