// The configuration's export file and its restore, which takes two requests carrying the
// same export or configuration: a preview that yields a review token, then the apply.
#include <string>
#include <utility>

#include "base/json/codec.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/codec_field.h"
#include "router/api/config_export.h"
#include "router/api/config_secrets.h"
#include "router/api/decode.h"
#include "router/api/detail/config_answers.h"
#include "router/api/plan_redaction.h"
#include "router/api/response.h"
#include "router/service/config/configuration.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/config_views.h"
#include "router/service/service.h"

namespace corvane::api {

namespace {

// What every export of one stored configuration shares: its redacted compact encoding and
// checksum; only the export's time differs between two answers.
struct ExportedConfig {
  std::string config_json;
  std::string checksum;
};

// The stored record is normal, and its secrets masked while it is written keep it so: the
// checksum, taken over the normal form's encoding, is then that of the export's own text.
// Neither needs a redacted or a normalised copy of the document, which for a large one
// would each cost more than the text. The default is not normal, and small.
ExportedConfig ExportedConfigOf(const service::ConfigViews& views) {
  const config::Config& config = views.AsRead();
  if (!views.Stored()) {
    const config::Config redacted = RedactConfigSecrets(config);
    return ExportedConfig{config::EncodeCompact(redacted), ConfigChecksum(redacted)};
  }
  const json::TextMask secrets = ConfigSecretsMask(config);
  json::Writer w;
  w.Mask(&secrets);
  json::EncodeTo(w, config);
  ExportedConfig exported{w.Take(), {}};
  exported.checksum = NormalConfigChecksum(exported.config_json);
  return exported;
}

}  // namespace

void Server::HandleExportConfig(Request& req, Response& res) const {
  auto views = service_->reads().ConfigViewsInForce(req.context);
  if (!views) {
    WriteError(res, 500, views.error());
    return;
  }
  const service::ConfigViews& in_force = **views;
  const ExportedConfig& exported =
      in_force.Get<ExportedConfig>([&in_force] { return ExportedConfigOf(in_force); });
  res.headers.Set("Content-Disposition",
                  R"(attachment; filename="vantel-router-config-export.json")");
  // The encoding is sent from the views, which the answer holds while it is written.
  WriteJSONPieces(
      res, 200,
      ConfigExportPieces(std::shared_ptr<const std::string>(*views, &exported.config_json),
                         exported.checksum, Now()));
}

void Server::HandleRestoreConfig(Request& req, Response& res) const {
  detail::RestoreConfigRequest body;
  if (auto decoded = DecodeLargeJSON(req, res, body, false, kMaxConfigJSONBodyBytes); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  auto chosen = RestoredConfigFromRequest(std::move(body.export_envelope), std::move(body.config));
  if (!chosen) {
    WriteError(res, 400, chosen.error());
    return;
  }
  auto resolved = ResolveConfigSecrets(req, std::move(*chosen));
  if (!resolved) {
    detail::WriteConfigSecretResolutionError(res, resolved.error());
    return;
  }
  const std::string actor = ActorFromRequest(req);
  if (body.apply) {
    auto base = reviews_->reviews.Consume(body.review_token, actor, *resolved);
    if (!base) {
      WriteError(res, 428, base.error());
      return;
    }
    std::string reason(base::TrimSpace(body.reason));
    if (reason.empty()) reason = "restore imported router config";
    // Taken over by the apply, which prepares it in place: the document is held once.
    detail::WriteApplyOutcome(
        res,
        service_->configuration().ApplyReviewedConfigWithAudit(
            req.context, *base, std::move(*resolved), actor, reason, "config.apply"),
        500);
    return;
  }
  auto review = service_->configuration().CompileNormalizedConfigReview(req.context, *resolved);
  if (!review) {
    WriteError(res, 500, review.error());
    return;
  }
  review->config = std::move(*resolved);
  WriteReviewWithToken(res, actor, std::move(*review));
}

void Server::WriteReviewWithToken(Response& res, std::string_view actor,
                                  service::ConfigReview review) const {
  std::string token;
  if (review.validation.valid) {
    auto issued = reviews_->reviews.Issue(review.base, actor, review.config);
    if (!issued) {
      WriteError(res, 500, issued.error());
      return;
    }
    token = std::move(*issued);
  }
  json::Writer w;
  w.BeginObject();
  w.Key("config");
  json::EncodeTo(w, RedactConfigSecrets(std::move(review.config)));
  w.Key("plan");
  json::EncodeTo(w, RedactPlan(std::move(review.plan)));
  w.Key("review_token");
  w.String(token);
  w.Key("validation");
  json::EncodeTo(w, review.validation);
  w.EndObject();
  WriteJSONText(res, review.validation.valid ? 200 : 400, w.Take());
}

}  // namespace corvane::api
