// A running HTTP server for the server's tests, on a free loopback port, and a handler
// that echoes what it saw of the request.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "router/api/http_server.h"

namespace corvane::api {

// A server on a free loopback port, serving on its own thread.
class Running {
 public:
  explicit Running(Handler handler, HttpServerSettings settings = {}, std::string cert = "",
                   std::string key = "") {
    settings.address = "127.0.0.1:0";
    settings.error_log = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      errors_.emplace_back(text);
    };
    server_ = std::make_unique<HttpServer>(std::move(settings), std::move(handler));
    if (!cert.empty()) {
      EXPECT_TRUE(server_->UseTLS(cert, key));
    }
    EXPECT_TRUE(server_->Listen());
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Running() {
    server_->Close();
    if (serving_.valid()) serving_.wait();
  }
  [[nodiscard]] std::string Address() const { return server_->LocalAddress(); }
  HttpServer& server() { return *server_; }
  std::future<base::Status>& serving() { return serving_; }
  [[nodiscard]] std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> errors_;
  std::unique_ptr<HttpServer> server_;
  std::future<base::Status> serving_;
};

inline void Echo(Request& req, Response& res) {
  res.headers.Set("Content-Type", "text/plain");
  res.body = req.method + " " + req.path + " q=" + req.raw_query +
             " body=" + std::to_string(req.body.size()) + (req.body_too_large ? " too-large" : "") +
             " host=" + req.host;
}

}  // namespace corvane::api
