// HTTP calls to the built daemon run as a child process (child_daemon_test.h): one request
// over loopback (http_call_test.h), and a running dry-run daemon on a fresh port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/http_call_test.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {

using Answer = HttpAnswer;

inline bool Has(const std::string& body, std::string_view text) {
  return body.find(text) != std::string::npos;
}

// The string value of the first `"key":"..."` in `body`.
inline std::string StringField(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t at = body.find(open);
  if (at == std::string::npos) return "";
  const size_t start = at + open.size();
  return body.substr(start, body.find('"', start) - start);
}

// A running dry-run daemon on a fresh port.
struct Router {
  Router(const testing::TempDir& dir, const std::string& db, std::vector<std::string> extra = {},
         std::vector<std::string> env = {})
      : port(FreePort()), base("http://127.0.0.1:" + port) {
    std::vector<std::string> args{"-listen", "127.0.0.1:" + port, "-data", db};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = std::make_unique<Daemon>(dir, args, env);
    EXPECT_TRUE(daemon->WaitForOutput("corvane listening")) << daemon->Out();
  }
  ~Router() {
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0);
  }
  Answer Get(const std::string& path, const std::vector<std::string>& headers = {}) const {
    return HttpCall("GET", base + path, "", headers);
  }
  Answer Post(const std::string& path, const std::string& body,
              const std::vector<std::string>& headers = {}) const {
    return HttpCall("POST", base + path, body, headers);
  }
  // Plans `config_json` and returns the review token ("" when refused).
  std::string Plan(const std::string& config_json, const std::vector<std::string>& headers = {}) {
    Answer a = Post("/v1/router/config/plan", config_json, headers);
    EXPECT_EQ(a.status, 200) << a.body;
    return StringField(a.body, "review_token");
  }

  std::string port;
  std::string base;
  std::unique_ptr<Daemon> daemon;
};

}  // namespace corvane::corvane
