/*
 * Drives the router daemon's HTTP API through curl and uses jq as a child process, both to read
 * answers and to build a request body. A configuration change takes two requests: the plan's
 * answer yields a review token, jq joins it with the reason and the same configuration, and the
 * result goes to the apply endpoint. Each request uses the namespace, base URL, timeout and size
 * limit set at construction, and no call changes them. The HTTP status is left to the caller
 * except for the plan, which must be 200 before its token is read.
 */
#include "testing/lab_api.h"

#include <chrono>

#include "base/context.h"
#include "base/format.h"
#include "host/executil/process_runner.h"

namespace corvane::testing {

std::expected<LabHTTPAnswer, base::Error> LabAPI::Get(const std::string& path) const {
  return LabCurl(ns_, base_url_ + path,
                 {.method = "GET",
                  .body = {},
                  .ca_file = {},
                  .extra = {},
                  .timeout = timeout_,
                  .max_body = max_body_});
}

std::expected<LabHTTPAnswer, base::Error> LabAPI::Post(const std::string& path,
                                                       const std::string& body) const {
  return LabCurl(ns_, base_url_ + path,
                 {.method = "POST",
                  .body = body,
                  .ca_file = {},
                  .extra = {},
                  .timeout = timeout_,
                  .max_body = max_body_});
}

std::expected<LabHTTPAnswer, base::Error> LabAPI::Apply(const std::string& config,
                                                        const std::string& reason) const {
  auto body = PlannedApply(config, reason);
  if (!body) return std::unexpected(body.error());
  return Post("/v1/router/config/apply", *body);
}

std::expected<std::string, base::Error> LabAPI::PlannedApply(const std::string& config,
                                                             const std::string& reason) const {
  auto plan = Post("/v1/router/config/plan", config);
  if (!plan) return std::unexpected(plan.error());
  if (plan->status != 200) {
    return std::unexpected(base::Errorf("plan: status %d: %s", static_cast<int64_t>(plan->status),
                                        plan->body.substr(0, 2000)));
  }
  auto token = Jq(plan->body, ".review_token");
  if (!token) return std::unexpected(base::Errorf("plan: %w", token.error()));
  executil::ProcessRunner runner;
  // The configuration is jq's input, so it lands in the body as an object and not as a quoted
  // string, while --arg escapes the token and the reason: a reason containing a quote still gives
  // valid JSON. The output limit grows with the input, its extra 4096 bytes being room for the
  // added keys, token and reason.
  auto body = runner.Run(
      base::Context::Background(),
      executil::Command{.name = "jq",
                        .args = {"-c", "--arg", "token", *token, "--arg", "reason", reason,
                                 "{config: ., review_token: $token, reason: $reason}"},
                        .input = config,
                        .timeout = std::chrono::seconds(10),
                        .output_limit = config.size() + 4096});
  if (!body) return std::unexpected(base::Errorf("apply body: %w", body.error()));
  return body->output;
}

std::expected<std::string, base::Error> LabAPI::Jq(const std::string& json,
                                                   const std::string& filter) {
  executil::ProcessRunner runner;
  auto out = runner.Run(base::Context::Background(),
                        executil::Command{.name = "jq",
                                          .args = {"-r", filter},
                                          .input = json,
                                          .timeout = std::chrono::seconds(10)});
  if (!out) return std::unexpected(base::Errorf("jq %s: %w", filter, out.error()));
  std::string text = out->output;
  // One newline goes, the one jq ends its output with. A filter that yields two values keeps the
  // newline between them, and empty output stays empty.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace corvane::testing
