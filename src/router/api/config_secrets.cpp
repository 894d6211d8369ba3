/*
 * Rewrites, collects or tests the secret fields of a configuration, which the visitors of
 * detail/secret_fields.h hand over one at a time, and carries the same redaction into apply and
 * rollback results. Rewriting and masking pass over the same blank fields, so a masked encoding
 * and a redacted copy agree.
 */
#include "router/api/config_secrets.h"

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "router/api/detail/secret_fields.h"
#include "router/api/plan_redaction.h"
#include "router/apply/result.h"
#include "router/service/lifecycle/results.h"

namespace corvane::api {
namespace {

void RedactField(std::string& field) {
  if (!base::IsBlank(field)) field = std::string(kRedactionMarker);
}

template <typename T>
void RedactPlanField(std::optional<T>& plan) {
  // Tested first, as dereferencing an empty optional is undefined; an absent plan stays absent.
  if (plan) plan = RedactPlan(std::move(*plan));
}

void SanitizeExecution(std::optional<apply::Result>& execution) {
  if (execution) execution = apply::SanitizeResult(*execution);
}

}  // namespace

bool IsRedactedSecret(std::string_view text) { return base::TrimSpace(text) == kRedactionMarker; }

config::Config RedactConfigSecrets(config::Config config) {
  auto redact = [](std::string& field) {
    RedactField(field);
    return true;
  };
  detail::VisitCoreSecretFields(config, redact);
  // The document is moved away and assigned back here, so the mesh visit below works on the
  // returned one.
  config = RedactProductOrganConfigSecrets(std::move(config));
  detail::VisitMeshSecretField(config, redact);
  return config;
}

json::TextMask ConfigSecretsMask(const config::Config& config) {
  std::vector<std::string_view> secrets;
  // The field is taken by reference because the mask keeps views: a copy would be gone before the
  // mask is used.
  detail::VisitSecretFields(config, [&secrets](const std::string& field) {
    if (!base::IsBlank(field)) secrets.emplace_back(field);
    return true;
  });
  return json::TextMask(std::move(secrets), kRedactionMarker);
}

config::Config RedactProductOrganConfigSecrets(config::Config config) {
  detail::VisitProductOrganSecretFields(config, [](std::string& field) {
    RedactField(field);
    return true;
  });
  return config;
}

bool ConfigHasRedactedSecrets(const config::Config& config) {
  bool found = false;
  detail::VisitSecretFields(config, [&found](const std::string& field) {
    // Overwritten on each visit, so the walk has to end at the first marker; an ordinary field
    // after it would set this back to false.
    found = IsRedactedSecret(field);
    return !found;
  });
  return found;
}

service::ApplyResult RedactedApplyResult(service::ApplyResult result) {
  result.config = RedactConfigSecrets(std::move(result.config));
  RedactPlanField(result.plan);
  SanitizeExecution(result.execution);
  RedactPlanField(result.rollback_plan);
  SanitizeExecution(result.rollback_execution);
  return result;
}

service::RollbackResult RedactedRollbackResult(service::RollbackResult result) {
  result.config = RedactConfigSecrets(std::move(result.config));
  RedactPlanField(result.plan);
  SanitizeExecution(result.execution);
  RedactPlanField(result.restore_plan);
  SanitizeExecution(result.restore_execution);
  return result;
}

}  // namespace corvane::api
