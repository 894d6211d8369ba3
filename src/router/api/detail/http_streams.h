// The two kinds of connection, plain (http_plain.cpp: a socket with deadlines) and TLS
// (http_tls.cpp: Beast's ssl_stream over a plain one), and the server's TLS settings.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "router/api/detail/http_connection.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace corvane::api::detail {

// An accepted socket that no reactor knows yet: its descriptor, in non-blocking mode, and its
// protocol. The connection made of it owns the descriptor.
struct AcceptedSocket {
  int fd = -1;
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
};

// Served on `executor`, a context's.
[[nodiscard]] std::shared_ptr<Connection> NewPlainConnection(
    const boost::asio::any_io_executor& executor, AcceptedSocket accepted);
// `tls` must outlive the connection.
[[nodiscard]] std::shared_ptr<Connection> NewTLSConnection(
    const boost::asio::any_io_executor& executor, AcceptedSocket accepted,
    boost::asio::ssl::context& tls);

// A TLS server context (TLS 1.2 and later) with the certificate chain and key (PEM files)
// loaded. Errors name the file.
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, base::Error> LoadTLSContext(
    const std::string& cert_path, const std::string& key_path);

}  // namespace corvane::api::detail
