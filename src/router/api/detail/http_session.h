// A connection's session, in two units: reading a request (http_read.cpp) and the rest of
// the session, writing included (http_session.cpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "router/api/detail/http_connection.h"
#include "router/api/http.h"

namespace corvane::api::detail {

// The completion token of the server's coroutines: errors come back as values.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// The most that a chunk's size line with its extensions, or a chunked body's trailer
// section, may take: past it the request is answered 400 and the connection closes.
inline constexpr size_t kMaxChunkFraming = size_t{16} << 10;
// The most that one read of a connection takes.
inline constexpr size_t kReadSize = size_t{64} << 10;

// Serves the requests of one registered connection until it ends, then unregisters it.
boost::asio::awaitable<void> ServeConnection(ServerCore& server, std::shared_ptr<Connection> conn,
                                             std::string remote, SteadyClock::time_point accepted);

// Reads one request into `req`, which `buffer` may already have begun: first its line and
// headers, then its body, which the server may have to admit first. Every reference must
// outlive the reader.
class RequestReader {
 public:
  RequestReader(ServerCore& server, Connection& conn, boost::beast::flat_buffer& buffer,
                Request& req, SteadyClock::time_point start, const std::string& remote);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  ~RequestReader();

  enum class Step {
    kEnd,    // the connection is to end; a malformed request has had its 400, 431 or 501
    kReady,  // `req` is whole; a body past its limit is left unread, req.body_too_large set
    kAdmit,  // a body past the ordinary limit, or large work, waits: admit it, then ReadBody
    kMore,   // a chunked body has passed the bytes ReadBody was to read at most, for now
  };
  // The request line, the headers and, unless it must be admitted, the body.
  boost::asio::awaitable<Step> ReadHead();
  // The admitted body, after kAdmit (kReady at once when there is none): kReady or kEnd;
  // kMore once a chunked body is past `pause_past` bytes, what was read of it kept, for a
  // later ReadBody to read on (Complete() when that was all of it).
  boost::asio::awaitable<Step> ReadBody(uint64_t pause_past = UINT64_MAX);
  // After kAdmit: the body is larger than the server's ordinary limit, or chunked to a
  // route that allows more.
  [[nodiscard]] bool BeyondOrdinary() const;
  // The body's length is known only as it is read: it is chunked.
  [[nodiscard]] bool Chunked() const;
  // The most a body may have on this route.
  [[nodiscard]] uint64_t BodyLimit() const;
  // After kAdmit or kMore, in place of ReadBody: what is left of the body stays unread and
  // what was read of it goes, as for a body past its limit.
  void LeaveBody();

  // Whether the connection may serve another request after this one: HTTP/1.1 unless a
  // Connection "close" token; HTTP/1.0 only with a "keep-alive" token and no "close".
  [[nodiscard]] bool KeepAlive() const;
  // HTTP/1.0 (10) or 1.1 (11), as the request line gave it.
  [[nodiscard]] unsigned Version() const;
  // Nothing of the request is left unread on the connection.
  [[nodiscard]] bool Complete() const;
  // The bytes of a body left unread that are still to come from the client, past what the
  // connection has already read; nothing when that is unknown (a chunked body).
  [[nodiscard]] std::optional<uint64_t> BodyToArrive() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes `first`, then `second`; false when the write failed.
boost::asio::awaitable<bool> Write(Connection& conn, std::string_view first,
                                   std::string_view second = {});

}  // namespace corvane::api::detail
