// The two kinds of connection, plain (http_plain.cpp: Beast's tcp_stream) and TLS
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

[[nodiscard]] std::shared_ptr<Connection> NewPlainConnection(boost::asio::ip::tcp::socket socket);
// `tls` must outlive the connection.
[[nodiscard]] std::shared_ptr<Connection> NewTLSConnection(boost::asio::ip::tcp::socket socket,
                                                           boost::asio::ssl::context& tls);

// A TLS server context (TLS 1.2 and later) with the certificate chain and key (PEM files)
// loaded. Errors name the file.
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, base::Error> LoadTLSContext(
    const std::string& cert_path, const std::string& key_path);

}  // namespace corvane::api::detail
