// Reading a request: Beast's parser straight into a Request, with the server's deadlines
// and limits.
#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <string>

#include "base/netaddr/url.h"
#include "base/text.h"
#include "router/api/detail/http_session.h"

namespace corvane::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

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

}  // namespace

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
    co_await Write(conn,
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

}  // namespace corvane::api::detail
