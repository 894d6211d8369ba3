// LabAPI: the built daemon's HTTP API as a test in the router lab calls it: curl from the
// router namespace's loopback (LabCurl, so the test process keeps no thread), a
// configuration change as its operator makes it (plan, then apply with the plan's review
// token), and jq to read the answers. Test-only.
//
//   testing::LabAPI api(lab->router(), "http://127.0.0.1:8088");
//   auto applied = api.Apply(config_json, "first");
//   auto state = testing::LabAPI::Jq(applied->body, ".pending_confirmation.active");
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "base/error.h"
#include "testing/lab_daemon.h"
#include "testing/netns.h"

namespace corvane::testing {

class LabAPI {
 public:
  // `ns` must outlive the API; `base_url` is the daemon's, without a final '/'. Each
  // request may take `timeout` once connected, and its answer be `max_body` bytes long.
  LabAPI(const Netns& ns, std::string base_url,
         std::chrono::seconds timeout = std::chrono::seconds(30), size_t max_body = size_t{1} << 20)
      : ns_(ns), base_url_(std::move(base_url)), timeout_(timeout), max_body_(max_body) {}

  // GET and POST (a JSON body) of `path` ("/v1/router/health"): the answer whatever its
  // status; errors are curl's.
  [[nodiscard]] std::expected<LabHTTPAnswer, base::Error> Get(const std::string& path) const;
  [[nodiscard]] std::expected<LabHTTPAnswer, base::Error> Post(const std::string& path,
                                                               const std::string& body) const;

  // Plans `config` (a JSON document) and applies it with the plan's review token and
  // `reason`: the apply's answer whatever its status. A plan answered with another status
  // than 200 is an error carrying its body.
  [[nodiscard]] std::expected<LabHTTPAnswer, base::Error> Apply(const std::string& config,
                                                                const std::string& reason) const;

  // Plans `config` like Apply and gives the apply request's body without sending it, for a
  // test that sends it itself (and kills the daemon meanwhile, say).
  [[nodiscard]] std::expected<std::string, base::Error> PlannedApply(
      const std::string& config, const std::string& reason) const;

  // `jq -r <filter>` over `json`: the output without its final newline; an error for JSON
  // that jq refuses or a filter that fails.
  [[nodiscard]] static std::expected<std::string, base::Error> Jq(const std::string& json,
                                                                  const std::string& filter);

 private:
  const Netns& ns_;
  std::string base_url_;
  std::chrono::seconds timeout_;
  size_t max_body_;
};

}  // namespace corvane::testing
