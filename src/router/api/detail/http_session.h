// A connection's session, in two units: reading a request (http_read.cpp) and the rest of
// the session, writing included (http_session.cpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "router/api/detail/http_connection.h"
#include "router/api/http.h"

namespace corvane::api::detail {

// The completion token of the server's coroutines: errors come back as values.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Serves the requests of one registered connection until it ends, then unregisters it.
boost::asio::awaitable<void> ServeConnection(ServerCore& server, std::shared_ptr<Connection> conn,
                                             std::string remote, SteadyClock::time_point accepted);

// Reads one request into `req`, which `buffer` may already have begun; false when the
// connection is to end (after a 400 or 431 answer where the request was malformed). A body
// past the limit is not read: `req.body_too_large` is set instead.
boost::asio::awaitable<bool> ReadRequest(ServerCore& server, Connection& conn,
                                         boost::beast::flat_buffer& buffer, Request& req,
                                         SteadyClock::time_point start, const std::string& remote);

// Writes `first`, then `second`; false when the write failed.
boost::asio::awaitable<bool> Write(Connection& conn, std::string_view first,
                                   std::string_view second = {});

}  // namespace corvane::api::detail
