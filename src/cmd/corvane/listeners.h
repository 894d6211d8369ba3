// The daemon's HTTP listeners: the server settings they share, where the servers' internal
// error texts go (routine TLS handshake failures dropped), serving one listener, and the
// shutdown of them all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "router/api/http_server.h"

namespace corvane::api {
class Server;
}

namespace corvane::corvane {

// A TLS handshake failure of the kinds clients cause every day: EOF, a peer alert, plain
// HTTP on the TLS port, unsupported versions and client-certificate problems.
[[nodiscard]] bool IsRoutineTLSHandshakeError(std::string_view text);

// Logs a server's internal error text as WARN "http server error" with "server" and
// "message", except empty texts and routine TLS handshake failures.
class RouterHTTPErrorWriter {
 public:
  RouterHTTPErrorWriter(const base::Logger& logger, std::string label)
      : logger_(&logger), label_(std::move(label)) {}
  void Write(std::string_view text) const;

 private:
  const base::Logger* logger_;
  std::string label_;
};

// A server with the settings of `limits` (the production deadlines and limits unless a
// test shortens them) on `address`, its error texts going to a RouterHTTPErrorWriter.
[[nodiscard]] std::unique_ptr<api::HttpServer> NewRouterHTTPServer(
    const std::string& address, api::Handler handler, const base::Logger& logger,
    const std::string& label, const api::HttpServerSettings& limits);

// NewRouterHTTPServer serving `api_server`: a body past the ordinary 1 MiB is read only for
// the whole-configuration routes and only once the gate has admitted its caller; large work
// waits for the memory budget of `limits` (when it has one) before its body is read; the
// routes that answer from memory are answered on the I/O thread that read them when they
// can. `api_server` must outlive the server.
[[nodiscard]] std::unique_ptr<api::HttpServer> NewRouterAPIHTTPServer(
    const std::string& address, const api::Server& api_server, const base::Logger& logger,
    const std::string& label, const api::HttpServerSettings& limits);

// Raises the soft limit of open descriptors to the hard one; returns the soft limit in force
// (0 when it cannot be read). The listeners cap their connections below it.
uint64_t RaiseDescriptorLimit();

// Logs "<label> listening" (or "<label> listening with TLS" with a certificate) and serves
// until shutdown (api::kServerClosed) or failure. `on_listening`, when set, is called once
// the server listens, before it serves: a client that connects from then on is answered.
[[nodiscard]] base::Status ServeRouterHTTPServer(const base::Logger& logger,
                                                 api::HttpServer& server, const std::string& label,
                                                 const std::string& cert, const std::string& key,
                                                 const std::function<void()>& on_listening = {});

// Serves the API listener on a thread of its own, as ServeRouterHTTPServer; a failure other
// than the shutdown logs ERROR "<label> server failed" with "addr" and "error" and calls
// `on_failure`.
[[nodiscard]] std::thread StartRouterHTTPServer(const base::Logger& logger,
                                                std::function<void()> on_failure,
                                                api::HttpServer& server, const std::string& label,
                                                const std::string& cert, const std::string& key,
                                                std::function<void()> on_listening = {});

// Shuts every server down gracefully under `ctx`, in order, skipping null ones, each one
// even after an earlier failure; the first error is returned.
[[nodiscard]] base::Status ShutdownRouterHTTPServers(const base::Context& ctx,
                                                     const std::vector<api::HttpServer*>& servers);

}  // namespace corvane::corvane
