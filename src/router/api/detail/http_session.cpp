// A connection's requests: read with Beast's parser, handed to the worker pool, answered
// with Beast's serializer. One coroutine per connection, on its I/O thread.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "base/format.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "base/time.h"
#include "router/api/detail/http_connection.h"
#include "router/api/detail/http_date.h"
#include "router/api/detail/tls_errors.h"

namespace corvane::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Parses straight into a Request: no Beast message, so a header field of any size up to
// the header limit is kept (Beast's own fields refuse values past 64 KiB by throwing).
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& req, size_t body_limit) : req_(req), limit_(body_limit) {
    this->body_limit(body_limit);
  }

  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    req_.headers.Add(std::string_view(name.data(), name.size()),
                     base::TrimSpace(std::string_view(value.data(), value.size())));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) req_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, limit_)));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  size_t limit_;
  std::string target_;
  unsigned version_ = 11;
};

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

// What a handler sees of the request target; false for one that is no URL path.
bool FillTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  if (target == "*") {
    req.path = req.raw_path = "*";
    return true;
  }
  const bool origin_form = target.starts_with("/");
  auto url =
      netaddr::ParseURL(origin_form ? "http://h" + std::string(target) : std::string(target));
  if (!url || (!origin_form && !url->IsAbs())) return false;
  if (!origin_form) req.scheme = url->scheme;
  req.path = url->path;
  req.raw_query = url->raw_query;
  if (origin_form) {
    req.raw_path = std::string(target.substr(0, target.find('?')));
  } else {
    req.raw_path = url->EscapedPath();
  }
  return true;
}

bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Writes `first`, then `second`; false when the write failed.
asio::awaitable<bool> Write(Connection& conn, std::string_view first, std::string_view second = {}) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size())};
  auto [ec, n] = co_await asio::async_write(conn, buffers, kNoThrow);
  (void)n;
  co_return !ec;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";

// A failed read that the peer did not cause by going away or by waiting too long.
bool MalformedRead(const beast::error_code& ec) {
  return ec != beast::error::timeout && ec != http::error::end_of_stream &&
         ec != asio::error::eof && ec != asio::error::operation_aborted &&
         ec != asio::error::connection_reset && ec != asio::ssl::error::stream_truncated &&
         ec != asio::error::bad_descriptor;
}

// Reads one request into `req`; false when the connection is to end (after a 400 or 431
// where the request was malformed).
asio::awaitable<bool> ReadRequest(ServerCore& server, Connection& conn, beast::flat_buffer& buffer,
                                  Request& req, SteadyClock::time_point start,
                                  const std::string& remote) {
  const HttpServerSettings& settings = server.settings;
  RequestParser parser(req, settings.max_body_bytes);
  parser.header_limit(static_cast<std::uint32_t>(settings.max_header_bytes));
  conn.ExpiresAt(start + std::min(settings.read_header_timeout, settings.read_timeout));
  auto [ec, n] = co_await http::async_read_header(conn, buffer, parser, kNoThrow);
  (void)n;
  if (ec == http::error::header_limit) {
    conn.ExpiresAfter(std::chrono::seconds(1));
    co_await Write(
        conn,
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    co_return false;
  }
  // A declared length over the body limit fails the header read after the whole header.
  const bool declared_too_large = ec == http::error::body_limit;
  if (ec && !declared_too_large) {
    if (MalformedRead(ec)) {
      conn.ExpiresAfter(std::chrono::seconds(1));
      co_await Write(conn, kBadRequest);
    }
    co_return false;
  }
  if (!FillTarget(parser.target(), req)) {
    co_await Write(conn, kBadRequest);
    co_return false;
  }
  req.host = std::string(req.headers.Get("Host"));
  req.remote_addr = remote;
  req.tls = server.tls;
  const auto length =
      declared_too_large ? boost::optional<std::uint64_t>() : parser.content_length();
  req.has_body = declared_too_large || parser.chunked() || (length && *length > 0);
  if (declared_too_large || (length && *length > settings.max_body_bytes)) {
    req.body_too_large = true;
    req.body.clear();
    co_return true;
  }
  if (!parser.is_done()) {
    if (base::AsciiEqualFold(req.headers.Get("Expect"), "100-continue") && parser.version() == 11) {
      co_await Write(conn, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    conn.ExpiresAt(start + settings.read_timeout);
    auto [body_ec, body_n] = co_await http::async_read(conn, buffer, parser, kNoThrow);
    (void)body_n;
    if (body_ec == http::error::body_limit) {
      req.body_too_large = true;
      req.body.clear();
      co_return true;
    }
    if (body_ec) co_return false;
  }
  co_return true;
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
      conn->idle.store(true);
      if (server.shutting_down.load()) co_return;
      if (first) {
        conn->ExpiresAt(accepted + settings.read_header_timeout);
      } else {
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
