#include "router/api/http_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "testing/http_client.h"
#include "testing/temp_dir.h"
#include "testing/test_cert.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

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

void Echo(Request& req, Response& res) {
  res.headers.Set("Content-Type", "text/plain");
  res.body = req.method + " " + req.path + " q=" + req.raw_query +
             " body=" + std::to_string(req.body.size()) + (req.body_too_large ? " too-large" : "") +
             " host=" + req.host;
}

TEST(HttpServer, ServesKeepAliveRequestsAndHeadWithoutBody) {
  Running running(Echo);
  testing::RawClient client(running.Address());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h:1\r\n\r\n"));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /a b q=x=1 body=0 host=h:1");
  ASSERT_TRUE(client.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
  auto second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST /p q= body=3 host=h");
  ASSERT_TRUE(client.Send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = client.Read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "24");
  EXPECT_EQ(head->body, "");
  ASSERT_TRUE(client.Send("GET /after-head HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto after = client.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after-head q= body=0 host=h");
}

TEST(HttpServer, RefusesHeadersOverOneMebibyte) {
  Running running(Echo);
  auto send_with_header = [&](size_t value_size) {
    testing::RawClient client(running.Address());
    client.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(value_size, 'a') + "\r\n\r\n");
    return client.Read();
  };
  auto small = send_with_header(1000 * 1000);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  auto big = send_with_header(1 << 20);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
}

TEST(HttpServer, CutsOffSlowHeadersAndIdleConnections) {
  HttpServerSettings settings;
  settings.read_header_timeout = 300ms;
  settings.idle_timeout = 300ms;
  Running running(Echo, settings);
  testing::RawClient slow(running.Address());
  const auto start = std::chrono::steady_clock::now();
  bool open = slow.Send("GET / HTTP/1.1\r\n");
  for (int i = 0; open && i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    open = slow.Send("X-A: b\r\n");
  }
  EXPECT_TRUE(slow.ClosedWithin(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  testing::RawClient idle(running.Address());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.ClosedWithin(2s));
}

TEST(HttpServer, OverLimitBodyIsNotReadAndClosesTheConnection) {
  HttpServerSettings settings;
  settings.max_body_bytes = 100;
  Running running(Echo, settings);
  for (const std::string& framing :
       {std::string("Content-Length: 101\r\n\r\n") + std::string(101, 'x'),
        std::string("Transfer-Encoding: chunked\r\n\r\n65\r\n") + std::string(101, 'x') +
            "\r\n0\r\n\r\n"}) {
    testing::RawClient client(running.Address());
    ASSERT_TRUE(client.Send("POST /big HTTP/1.1\r\nHost: h\r\n" + framing));
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "POST /big q= body=0 too-large host=h");
    EXPECT_TRUE(client.ClosedWithin(2s));
  }
}

TEST(HttpServer, SlowHandlerStallsNoOtherConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Running running([released](Request& req, Response& res) {
    if (req.path == "/slow") released.wait();
    res.body = req.path;
  });
  testing::RawClient slow(running.Address());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) {
    testing::RawClient quick(running.Address());
    ASSERT_TRUE(quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto res = quick.Read(2s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "/quick");
  }
  release.set_value();
  auto res = slow.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/slow");
}

TEST(HttpServer, ShutdownWaitsForActiveRequestsUntilItsDeadline) {
  std::atomic<bool> started{false};
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  Running busy([&](Request&, Response& res) {
    started = true;
    held.wait();
    res.body = "late";
  });
  testing::RawClient active(busy.Address());
  ASSERT_TRUE(active.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  while (!started) std::this_thread::sleep_for(5ms);
  auto failed = busy.server().Shutdown(base::Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::kDeadlineExceeded));
  ASSERT_EQ(busy.serving().wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(base::Is(busy.serving().get().error(), kServerClosed));

  std::thread finisher([&] {
    std::this_thread::sleep_for(100ms);
    hold.set_value();
  });
  EXPECT_TRUE(busy.server().Shutdown(base::Context::Background().WithTimeout(5s)));
  finisher.join();
  auto late = active.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");
  EXPECT_EQ(late->Header("Connection"), "close");
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndRefusesNewOnes) {
  Running running(Echo);
  testing::RawClient idle(running.Address());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(running.server().Shutdown(base::Context::Background().WithTimeout(2s)));
  EXPECT_TRUE(idle.ClosedWithin(1s));
  testing::RawClient late(running.Address());
  EXPECT_FALSE(late.Connected() && late.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n") &&
               late.Read(500ms));
}

// A connection that was accepted before the shutdown but has not yet sent its request is
// not idle: its request is still answered.
TEST(HttpServer, ShutdownAnswersTheFirstRequestOfAnAcceptedConnection) {
  Running running(Echo);
  testing::RawClient fresh(running.Address());
  ASSERT_TRUE(fresh.Connected());
  // Connections are accepted in the order they were made: once this one is answered, `fresh`
  // has been accepted too.
  testing::RawClient later(running.Address());
  ASSERT_TRUE(later.Send("GET /later HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(later.Read());
  auto waiting = running.server().Shutdown(base::Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(base::Is(waiting.error(), base::kDeadlineExceeded));
  EXPECT_TRUE(later.ClosedWithin(1s));
  ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = fresh.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET /fresh q= body=0 host=h");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(running.server().Shutdown(base::Context::Background().WithTimeout(5s)));
}

TEST(HttpServer, ListenErrorNamesTheAddress) {
  Running running(Echo);
  HttpServerSettings settings;
  settings.address = running.Address();
  HttpServer second(settings, Echo);
  auto got = second.Listen();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "listen tcp " + running.Address() + ": bind: address already in use");
  HttpServer never(HttpServerSettings{}, Echo);
  EXPECT_TRUE(never.Shutdown(base::Context::Background().WithTimeout(1s)));
}

// A TLS client handshake with the given limits; the connection closes right after.
bool Handshake(const std::string& address, int max_version, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx, max_version);
  if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx, ciphers);
  testing::RawClient client(address);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, client.fd());
  const bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return ok;
}

TEST(HttpServer, TLSServesAndReportsHandshakeFailures) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteTestCertificate(dir.File("cert.pem"), dir.File("key.pem")));
  Running running([](Request& req, Response& res) { res.body = req.tls ? "tls" : "plain"; }, {},
                  dir.File("cert.pem"), dir.File("key.pem"));
  EXPECT_TRUE(running.server().UsesTLS());
  EXPECT_TRUE(Handshake(running.Address(), 0, nullptr));

  { testing::RawClient closes_at_once(running.Address()); }
  {
    testing::RawClient plain(running.Address());
    plain.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    plain.ClosedWithin(2s);
  }
  EXPECT_FALSE(Handshake(running.Address(), TLS1_1_VERSION, nullptr));
  EXPECT_FALSE(Handshake(running.Address(), TLS1_2_VERSION, "AES128-SHA"));
  std::vector<std::string> errors;
  for (int i = 0; i < 100 && (errors = running.Errors()).size() < 4; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(errors.size(), 4u);
  // The connections end in any order; each failure has its own text.
  std::sort(errors.begin(), errors.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(": ", 30)) < b.substr(b.find(": ", 30));
  });
  for (const std::string& e : errors) {
    EXPECT_TRUE(e.starts_with("http: TLS handshake error from 127.0.0.1:")) << e;
  }
  EXPECT_TRUE(errors[0].ends_with(": EOF")) << errors[0];
  EXPECT_TRUE(errors[1].ends_with(": tls: client offered only unsupported versions")) << errors[1];
  EXPECT_TRUE(errors[2].ends_with(": tls: first record does not look like a TLS handshake"))
      << errors[2];
  EXPECT_TRUE(errors[3].ends_with(": tls: no shared cipher")) << errors[3];

  HttpServer broken(HttpServerSettings{}, Echo);
  auto got = broken.UseTLS(dir.File("missing.pem"), dir.File("key.pem"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().Text().starts_with("load TLS certificate \"" + dir.File("missing.pem") + "\": "));
}

}  // namespace
}  // namespace corvane::api
