// The HTTP/1.1 server that carries the management API: plain or TLS, with total deadlines
// for the request headers and the whole request, a write limit, a keep-alive idle limit and
// a header size limit. Connections are served on a few I/O threads; handlers run on a
// separate pool of workers, so a slow handler stalls no other connection and an idle
// keep-alive connection holds no worker. Its internal problems (accept errors, TLS
// handshake failures, handler failures) go to the settings' error sink as texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "router/api/http.h"

namespace corvane::api {

// What Serve returns after Shutdown or Close: "http: Server closed".
extern const base::Error kServerClosed;

struct HttpServerSettings {
  std::string address;  // "host:port"; port 0 picks a free one (see LocalAddress)
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(5);  // from the first byte
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);        // the whole request
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(120);      // writing the answer
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);       // between requests
  size_t max_header_bytes = size_t{1} << 20;
  // A larger body is not read: the handler sees body_too_large and the connection closes
  // after the answer.
  size_t max_body_bytes = size_t{1} << 20;
  int io_threads = 2;
  int max_workers = 256;
  // Internal error messages, one text per call, from any thread. May be empty.
  std::function<void(std::string_view)> error_log;
};

class HttpServer {
 public:
  HttpServer(HttpServerSettings settings, Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes every connection and waits for the running handlers to return.
  ~HttpServer();

  [[nodiscard]] const std::string& Address() const;

  // Loads the certificate chain and key (PEM files) for TLS; call before Listen. Errors
  // name the file.
  [[nodiscard]] base::Status UseTLS(const std::string& cert_path, const std::string& key_path);
  // Binds and listens. Errors: the resolver's or the socket's ("listen tcp
  // 127.0.0.1:8088: bind: address already in use"); kServerClosed after Shutdown.
  [[nodiscard]] base::Status Listen();
  // The bound address ("127.0.0.1:40123") once Listen succeeded, else "".
  [[nodiscard]] std::string LocalAddress() const;
  // Serves until Shutdown or Close, then returns kServerClosed. Listens first when Listen
  // was not called; its error is returned.
  [[nodiscard]] base::Status Serve();
  [[nodiscard]] bool UsesTLS() const;

  // Graceful end: stops accepting, closes the kept-alive connections that wait for their next
  // request, lets the requests in progress finish their answers (a connection accepted before
  // gets the answer to its first request) and waits for them until `ctx` ends (its error is
  // returned then, and the server stays as it is). Safe on a server that never listened.
  [[nodiscard]] base::Status Shutdown(const base::Context& ctx);
  // Abrupt end: closes the listener and every connection at once.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::api
