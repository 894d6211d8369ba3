// HTTP calls to the built daemon run as a child process (child_daemon_test.h): one request
// over loopback with curl, and a running dry-run daemon on a fresh port.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/corvane/child_daemon_test.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {

struct Answer {
  long status = 0;
  std::string body;
};

inline size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request; `headers` are "Name: value" lines. A refused connection is tried again for a
// while, since "listening" is logged just before the bind.
inline Answer Call(const std::string& method, const std::string& url,
                   const std::string& body = "",
                   const std::vector<std::string>& headers = {}) {
  for (int attempt = 0;; ++attempt) {
    CURL* curl = curl_easy_init();
    Answer answer;
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (rc != CURLE_COULDNT_CONNECT || attempt == 100) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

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
    return Call("GET", base + path, "", headers);
  }
  Answer Post(const std::string& path, const std::string& body,
              const std::vector<std::string>& headers = {}) const {
    return Call("POST", base + path, body, headers);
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
