// A connection's session: each request (read by http_read.cpp) is handed to the worker
// pool and answered. One coroutine per connection, on its I/O thread.
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <exception>
#include <functional>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "base/time.h"
#include "router/api/detail/http_date.h"
#include "router/api/detail/http_session.h"
#include "router/api/detail/tls_errors.h"

namespace corvane::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct HandlerOutcome {
  Response response;
  bool aborted = false;  // the handler failed: the connection closes without an answer
};

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor.
template <typename Token>
auto RunOnWorker(WorkerPool& pool, std::move_only_function<HandlerOutcome()> fn, Token&& token) {
  return asio::async_initiate<Token, void(HandlerOutcome)>(
      [&pool](auto handler, std::move_only_function<HandlerOutcome()> work_fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.Submit([work_fn = std::move(work_fn), handler = std::move(handler),
                     work = std::move(work)]() mutable {
          HandlerOutcome out = work_fn();
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
          work.reset();
        });
      },
      token, std::move(fn));
}

bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Writes the answer; false when the write failed. The header is Beast's, flattened: its
// serializer writes the same bytes, but compiles an asynchronous path per buffer form.
asio::awaitable<bool> WriteResponse(ServerCore& server, Connection& conn, const Request& req,
                                    Response& res, bool keep_alive, unsigned version) {
  const bool head = req.method == "HEAD";
  const bool bodyless = BodylessStatus(res.status);
  if (!bodyless && !res.body.empty() && !res.headers.Has("Content-Type")) {
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  }
  http::response<http::empty_body> out(static_cast<http::status>(res.status), version);
  for (const auto& [name, value] : res.headers.Fields()) {
    if (base::AsciiEqualFold(name, "Content-Length") || base::AsciiEqualFold(name, "Connection")) {
      continue;
    }
    out.insert(name, value);
  }
  if (!res.headers.Has("Date")) out.set(http::field::date, FormatHTTPDate(base::Time::Now()));
  out.keep_alive(keep_alive);
  if (!bodyless) out.set(http::field::content_length, std::to_string(res.body.size()));
  const http::fields::writer header(out.base(), out.version(), out.result_int());
  const std::string header_text = beast::buffers_to_string(header.get());
  conn.ExpiresAfter(server.settings.write_timeout);
  co_return co_await Write(conn, header_text, head || bodyless ? std::string_view() : res.body);
}

std::string HandshakeErrorText(const beast::error_code& ec) {
  return TLSHandshakeErrorText(ec.category() == asio::error::get_ssl_category(),
                               ec == asio::ssl::error::stream_truncated || ec == asio::error::eof,
                               static_cast<unsigned long>(ec.value()), ec.message());
}

}  // namespace

asio::awaitable<bool> Write(Connection& conn, std::string_view first, std::string_view second) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size())};
  auto [ec, n] = co_await asio::async_write(conn, buffers, kNoThrow);
  (void)n;
  co_return !ec;
}

asio::awaitable<void> ServeConnection(ServerCore& server, std::shared_ptr<Connection> conn,
                                      std::string remote, SteadyClock::time_point accepted) {
  struct Unregistering {
    ServerCore& server;
    const Connection* conn;
    ~Unregistering() { server.Unregister(conn); }
  } unregister{server, conn.get()};

  const HttpServerSettings& settings = server.settings;
  if (server.tls) {
    conn->ExpiresAt(accepted + settings.read_header_timeout);
    auto [ec] = co_await conn->async_handshake(kNoThrow);
    if (ec) {
      server.ErrorLog(
          base::Sprintf("http: TLS handshake error from %s: %s", remote, HandshakeErrorText(ec)));
      co_return;
    }
  }
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (buffer.size() == 0) {
      if (first) {
        // A new connection is busy until its first request is answered, so that a shutdown
        // answers the request its client may be sending; the header deadline bounds the wait.
        conn->ExpiresAt(accepted + settings.read_header_timeout);
      } else {
        conn->idle.store(true);
        if (server.shutting_down.load()) co_return;
        conn->ExpiresAfter(settings.idle_timeout);
      }
      auto [ec, n] = co_await conn->async_read_some(buffer.prepare(4096), kNoThrow);
      if (ec) co_return;
      buffer.commit(n);
    }
    conn->idle.store(false);
    const auto start = first ? accepted : SteadyClock::now();
    first = false;
    Request req;
    if (!co_await ReadRequest(server, *conn, buffer, req, start, remote)) co_return;
    const bool keep_alive = !base::AsciiEqualFold(req.headers.Get("Connection"), "close");
    conn->ExpiresNever();
    HandlerOutcome outcome = co_await RunOnWorker(
        server.pool,
        [&server, &req]() -> HandlerOutcome {
          HandlerOutcome out;
          try {
            server.handler(req, out.response);
          } catch (const std::exception& e) {
            server.ErrorLog(base::Sprintf("http: panic serving %s: %s", req.remote_addr, e.what()));
            out.aborted = true;
          } catch (...) {
            server.ErrorLog(
                base::Sprintf("http: panic serving %s: unknown exception", req.remote_addr));
            out.aborted = true;
          }
          return out;
        },
        asio::use_awaitable);
    if (outcome.aborted) co_return;
    const bool close_after = outcome.response.close_connection || req.body_too_large ||
                             !keep_alive || server.shutting_down.load();
    if (!co_await WriteResponse(server, *conn, req, outcome.response, !close_after, 11)) co_return;
    if (close_after) {
      conn->ShutdownSend();
      co_return;
    }
  }
}

}  // namespace corvane::api::detail
