// Reading a request: Beast's parser straight into a Request, with the server's deadlines,
// limits and framing rules. The connection's bytes are read here, not by Beast's read
// operations, so that every byte the parser holds back is bounded: the request line and
// headers by the header limit, a chunk's size line (its extensions included) and the trailer
// section each by kMaxChunkFraming (http_session.h).
#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>

#include "base/json/value.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "router/api/detail/http_session.h"

namespace corvane::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Parses straight into a Request: no Beast message, so a header field of any size up to
// the header limit is kept (Beast's own fields refuse values past 64 KiB by throwing). Beast
// checks the syntax; the framing that it lets pass is refused here: a second Host (400), a
// transfer coding other than chunked (501), chunked applied twice (400), a transfer coding
// in HTTP/1.0, whose framing a 1.0 intermediary may have read otherwise (400), and chunk
// extensions or trailer fields past kMaxChunkFraming (400). Trailer fields are checked for
// size and dropped: none of them takes the place of a header field.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    // The body limit is the route's, set once the headers are read.
    this->body_limit(boost::none);
  }

  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  // The status of a framing refusal found in the headers, else 0.
  int refusal() const { return refusal_; }
  bool close_token() const { return close_; }
  bool keep_alive_token() const { return keep_alive_; }
  // Room for a body of `length` bytes, capped at what may be read, and for the JSON
  // parser's padding past it, so that a body of megabytes is parsed where it lies.
  void ReserveBody(size_t limit) { reserve_limit_ = limit; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (header_done_) {
      trailer_bytes_ += name.size() + value.size() + 4;
      if (trailer_bytes_ > kMaxChunkFraming) ec = http::error::bad_chunk;
      return;
    }
    const std::string_view text(value.data(), value.size());
    req_.headers.Add(std::string_view(name.data(), name.size()), base::TrimSpace(text));
    if (field == http::field::host && ++hosts_ > 1) Refuse(400, ec);
    if (field == http::field::transfer_encoding) TransferCodings(text, ec);
    if (field == http::field::connection) {
      for (std::string_view token : base::Split(text, ',')) {
        token = base::TrimSpace(token);
        close_ = close_ || base::AsciiEqualFold(token, "close");
        keep_alive_ = keep_alive_ || base::AsciiEqualFold(token, "keep-alive");
      }
    }
  }
  void TransferCodings(std::string_view value, beast::error_code& ec) {
    if (version_ < 11) return Refuse(400, ec);
    for (std::string_view coding : base::Split(value, ',')) {
      coding = base::TrimSpace(coding);
      if (coding.empty()) continue;
      if (!base::AsciiEqualFold(coding, "chunked")) return Refuse(501, ec);
      if (++chunked_ > 1) return Refuse(400, ec);
    }
  }
  void Refuse(int status, beast::error_code& ec) {
    refusal_ = status;
    ec = http::error::bad_transfer_encoding;
  }
  void on_header_impl(beast::error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) {
      req_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, reserve_limit_)) +
                        json::Document::kPadding);
    }
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            beast::error_code& ec) override {
    if (extensions.size() > kMaxChunkFraming) ec = http::error::bad_chunk_extension;
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  std::string target_;
  unsigned version_ = 11;
  int hosts_ = 0;
  int chunked_ = 0;
  int refusal_ = 0;
  bool close_ = false;
  bool keep_alive_ = false;
  bool header_done_ = false;
  size_t trailer_bytes_ = 0;
  size_t reserve_limit_ = 0;
};

// What a handler sees of the request target; false for one that is no URL path. An
// absolute-form target names the host the request is for, in place of its Host header.
bool FillTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  if (target == "*") {
    req.path = req.raw_path = "*";
    return true;
  }
  // A path without escapes, fragment or control characters is its own decoded form, and
  // the query follows the first '?', as the URL parser would read them.
  if (target.starts_with('/') && std::ranges::none_of(target, [](char c) {
        return c == '%' || c == '#' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    const size_t q = target.find('?');
    req.raw_path = target.substr(0, q);
    req.path = req.raw_path;
    if (q != std::string_view::npos) req.raw_query = target.substr(q + 1);
    return true;
  }
  const bool origin_form = target.starts_with("/");
  auto url =
      netaddr::ParseURL(origin_form ? "http://h" + std::string(target) : std::string(target));
  if (!url || (!origin_form && !url->IsAbs())) return false;
  req.path = url->path;
  req.raw_query = url->raw_query;
  if (origin_form) {
    req.raw_path = std::string(target.substr(0, target.find('?')));
    return true;
  }
  req.scheme = url->scheme;
  req.raw_path = url->EscapedPath();
  if (!url->host.empty()) {
    req.host = url->host;
    req.headers.Set("Host", url->host);
  }
  return true;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\nUnsupported transfer encoding";

// A failed read that the peer did not cause by going away or by waiting too long.
bool MalformedRead(const beast::error_code& ec) {
  return ec != beast::error::timeout && ec != http::error::end_of_stream &&
         ec != asio::error::eof && ec != asio::error::operation_aborted &&
         ec != asio::error::connection_reset && ec != asio::ssl::error::stream_truncated &&
         ec != asio::error::bad_descriptor;
}

}  // namespace

struct RequestReader::State {
  State(ServerCore& s, Connection& c, beast::flat_buffer& b, Request& r, SteadyClock::time_point t,
        const std::string& from)
      : server(s), conn(c), buffer(b), req(r), start(t), remote(from), parser(r) {}

  // Answers a malformed request and ends the connection.
  asio::awaitable<Step> Refuse(std::string_view answer) {
    conn.ExpiresAfter(std::chrono::seconds(1));
    co_await Write(conn, answer);
    co_return Step::kEnd;
  }

  // Parses what the buffer holds, reading more while the parser needs it, until the parser
  // has taken a step: the header whole (`header`), else a piece of the body. Errors as
  // Beast's reads give them; framing held back past its bound is bad_chunk.
  asio::awaitable<beast::error_code> Advance(bool header);

  ServerCore& server;
  Connection& conn;
  beast::flat_buffer& buffer;
  Request& req;
  SteadyClock::time_point start;
  const std::string& remote;
  RequestParser parser;
  size_t limit = 0;  // of the body
  bool beyond_ordinary = false;
  bool body_begun = false;  // ReadBody has begun to read it
  bool complete = false;
};

asio::awaitable<beast::error_code> RequestReader::State::Advance(bool header) {
  const size_t hold = header             ? server.settings.max_header_bytes
                      : parser.chunked() ? kMaxChunkFraming
                                         : buffer.max_size();
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != http::error::need_more) {
        if (ec || !header || parser.is_header_done()) co_return ec;
        if (used > 0) continue;
      }
    }
    // What the parser holds back is a part of the request line and headers, or of a chunk's
    // size line or the trailer section; a body of known length it takes as it comes. Reads
    // are cut to the room left, so that the buffer never holds more.
    if (buffer.size() >= hold) {
      co_return header ? http::error::header_limit : http::error::bad_chunk;
    }
    const size_t room = std::min(beast::read_size(buffer, kReadSize), hold - buffer.size());
    auto [ec, n] = co_await conn.async_read_some(buffer.prepare(room), kNoThrow);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      beast::error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec;
    }
    if (ec) co_return ec;
  }
}

RequestReader::RequestReader(ServerCore& server, Connection& conn, beast::flat_buffer& buffer,
                             Request& req, SteadyClock::time_point start, const std::string& remote)
    : state_(std::make_unique<State>(server, conn, buffer, req, start, remote)) {}

RequestReader::~RequestReader() = default;

bool RequestReader::KeepAlive() const {
  const RequestParser& p = state_->parser;
  if (p.close_token()) return false;
  return p.version() >= 11 || p.keep_alive_token();
}

unsigned RequestReader::Version() const { return state_->parser.version() >= 11 ? 11 : 10; }

bool RequestReader::Complete() const { return state_->complete; }

std::optional<uint64_t> RequestReader::BodyToArrive() const {
  const State& s = *state_;
  if (s.complete) return 0;
  if (s.parser.chunked()) return std::nullopt;
  const auto length = s.parser.content_length();
  // What the parser has taken of the body is in req.body; what follows it in the buffer is
  // the body's next bytes.
  const uint64_t read = s.req.body.size() + s.buffer.size();
  return length && *length > read ? *length - read : 0;
}

asio::awaitable<RequestReader::Step> RequestReader::ReadHead() {
  State& s = *state_;
  const HttpServerSettings& settings = s.server.settings;
  RequestParser& parser = s.parser;
  parser.header_limit(static_cast<std::uint32_t>(settings.max_header_bytes));
  s.conn.ExpiresAt(s.start + std::min(settings.read_header_timeout, settings.read_timeout));
  const beast::error_code ec = co_await s.Advance(true);
  if (ec == http::error::header_limit) {
    co_return co_await s.Refuse(
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  }
  if (parser.refusal() == 501) co_return co_await s.Refuse(kNotImplemented);
  if (parser.refusal() != 0) co_return co_await s.Refuse(kBadRequest);
  if (ec) {
    if (MalformedRead(ec)) co_return co_await s.Refuse(kBadRequest);
    co_return Step::kEnd;
  }
  Request& req = s.req;
  req.host = std::string(req.headers.Get("Host"));
  if (!FillTarget(parser.target(), req)) co_return co_await s.Refuse(kBadRequest);
  req.remote_addr = s.remote;
  req.tls = s.server.tls;

  const size_t ordinary = settings.max_body_bytes;
  const size_t route =
      settings.body_limit ? std::max(ordinary, settings.body_limit(req)) : ordinary;
  const auto length = parser.content_length();
  req.has_body = parser.chunked() || (length && *length > 0);
  if (length && *length > route) {
    req.body_too_large = true;
    co_return Step::kReady;
  }
  const bool large = settings.large_work && settings.large_work(req);
  if (parser.is_done()) {
    s.complete = true;
    co_return large&& settings.admit ? Step::kAdmit : Step::kReady;
  }
  s.limit = route;
  s.beyond_ordinary = parser.chunked() ? route > ordinary : *length > ordinary;
  if ((s.beyond_ordinary || large) && settings.admit) co_return Step::kAdmit;
  co_return co_await ReadBody();
}

bool RequestReader::BeyondOrdinary() const { return state_->beyond_ordinary; }

bool RequestReader::Chunked() const { return state_->parser.chunked(); }

uint64_t RequestReader::BodyLimit() const { return state_->limit; }

void RequestReader::LeaveBody() {
  state_->req.body_too_large = true;
  std::string().swap(state_->req.body);
}

asio::awaitable<RequestReader::Step> RequestReader::ReadBody(uint64_t pause_past) {
  State& s = *state_;
  if (s.complete) co_return Step::kReady;
  RequestParser& parser = s.parser;
  if (!s.body_begun) {
    s.body_begun = true;
    parser.body_limit(s.limit);
    parser.ReserveBody(s.limit);
    if (base::AsciiEqualFold(s.req.headers.Get("Expect"), "100-continue") &&
        parser.version() == 11) {
      co_await Write(s.conn, "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  s.conn.ExpiresAt(s.start + s.server.settings.read_timeout);
  // Read by pieces: a chunked body pauses once it is past `pause_past`, also when that
  // piece was its last.
  beast::error_code ec;
  for (;;) {
    if (parser.chunked() && s.req.body.size() > pause_past) {
      s.complete = parser.is_done();
      co_return Step::kMore;
    }
    if (parser.is_done()) break;
    ec = co_await s.Advance(false);
    if (ec) break;
  }
  if (ec == http::error::body_limit) {
    // Chunks past the limit: what was read of them goes at once.
    s.req.body_too_large = true;
    std::string().swap(s.req.body);
    co_return Step::kReady;
  }
  if (ec) {
    std::string().swap(s.req.body);
    if (MalformedRead(ec)) co_return co_await s.Refuse(kBadRequest);
    co_return Step::kEnd;
  }
  s.complete = true;
  co_return Step::kReady;
}

}  // namespace corvane::api::detail
