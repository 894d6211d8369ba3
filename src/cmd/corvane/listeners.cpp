/*
 * Builds HTTP servers from a shared set of limits, runs each one until it is shut down or fails,
 * and stops a list of them. The API builder puts its hooks into a copy of the settings and passes
 * that to the general builder, which fills in the address and the error sink. The thread starter
 * wraps the serving function and tells a deliberate shutdown from a failure. Loggers and servers
 * are held here by reference or pointer, so they must outlive whatever was built or started with
 * them.
 */
#include "cmd/corvane/listeners.h"

#include <sys/resource.h>

#include "base/text.h"
#include "router/api/decode.h"
#include "router/api/server.h"

namespace corvane::corvane {

bool IsRoutineTLSHandshakeError(std::string_view text) {
  // The text is lowered once and the causes are compared as they stand, so a new cause must be
  // written in lower case or it will never match.
  const std::string lower = base::AsciiLower(base::TrimSpace(text));
  // Without this phrase nothing counts as routine: "remote error: tls: bad certificate" alone
  // holds two of the causes and is still kept.
  if (lower.find("tls handshake error") == std::string::npos) return false;
  for (std::string_view cause :
       {"eof", "remote error: tls:", "client didn't provide a certificate",
        "first record does not look like a tls handshake", "bad certificate", "unknown certificate",
        "certificate signed by unknown authority", "certificate is not trusted",
        "client offered only unsupported versions"}) {
    if (lower.find(cause) != std::string::npos) return true;
  }
  return false;
}

void RouterHTTPErrorWriter::Write(std::string_view text) const {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || IsRoutineTLSHandshakeError(trimmed)) return;
  // Trimming happens at each write, so the label " corvane " is logged as server=corvane and a
  // blank one as server=http.
  std::string_view label = base::TrimSpace(label_);
  if (label.empty()) label = "http";
  logger_->Warn("http server error", {{"server", label}, {"message", trimmed}});
}

std::unique_ptr<api::HttpServer> NewRouterHTTPServer(const std::string& address,
                                                     api::Handler handler,
                                                     const base::Logger& logger,
                                                     const std::string& label,
                                                     const api::HttpServerSettings& limits) {
  api::HttpServerSettings settings = limits;
  settings.address = address;
  // The writer is captured by value with its own copy of the label, so `label` may end after this
  // call; the logger is held by pointer and may not.
  settings.error_log = [writer = RouterHTTPErrorWriter(logger, label)](std::string_view text) {
    writer.Write(text);
  };
  return std::make_unique<api::HttpServer>(std::move(settings), std::move(handler));
}

std::unique_ptr<api::HttpServer> NewRouterAPIHTTPServer(const std::string& address,
                                                        const api::Server& api_server,
                                                        const base::Logger& logger,
                                                        const std::string& label,
                                                        const api::HttpServerSettings& limits) {
  api::HttpServerSettings settings = limits;
  // The hooks set from here on replace those in `limits`; its other settings pass through, except
  // the address and error log, which NewRouterHTTPServer sets.
  settings.body_limit = api::RequestBodyLimit;
  settings.large_work = [&api_server](const api::Request& req) {
    return api_server.IsLargeWork(req);
  };
  settings.admit = [&api_server](api::Request& req, api::Response& res) {
    return api_server.Admit(req, res);
  };
  settings.busy = api::WriteMemoryBusy;
  settings.inline_handler = [&api_server](api::Request& req, api::Response& res) {
    return api_server.ServeFromMemory(req, res);
  };
  return NewRouterHTTPServer(
      address,
      [&api_server](api::Request& req, api::Response& res) { api_server.ServeHTTP(req, res); },
      logger, label, settings);
}

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    // Keeping the hard limit as read means the call needs no privilege. With 1024 soft and 4096
    // hard the result is 4096, or 1024 if the call is refused.
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

base::Status ServeRouterHTTPServer(const base::Logger& logger, api::HttpServer& server,
                                   const std::string& label, const std::string& cert,
                                   const std::string& key,
                                   const std::function<void()>& on_listening) {
  if (!cert.empty()) {
    logger.Info(label + " listening with TLS", {{"addr", server.Address()}});
    if (auto loaded = server.UseTLS(cert, key); !loaded) return loaded;
  } else {
    logger.Info(label + " listening", {{"addr", server.Address()}});
  }
  // A failed Listen returns before the callback, which therefore never announces a port that did
  // not open. Without a callback, Serve is called alone.
  if (on_listening) {
    if (auto listened = server.Listen(); !listened) return listened;
    on_listening();
  }
  return server.Serve();
}

std::thread StartRouterHTTPServer(const base::Logger& logger, std::function<void()> on_failure,
                                  api::HttpServer& server, const std::string& label,
                                  const std::string& cert, const std::string& key,
                                  std::function<void()> on_listening) {
  // The strings are copied and the callbacks moved in, because the thread may run on after this
  // call returns. The caller must join or detach the returned thread before destroying it.
  return std::thread([&logger, on_failure = std::move(on_failure), &server, label, cert, key,
                      on_listening = std::move(on_listening)] {
    auto served = ServeRouterHTTPServer(logger, server, label, cert, key, on_listening);
    // Both a plain success and the shutdown error end quietly. For anything else `on_failure` runs
    // on this thread, not on the caller's.
    if (served || base::Is(served.error(), api::kServerClosed)) return;
    logger.Error(label + " server failed", {{"addr", server.Address()}, {"error", served.error()}});
    on_failure();
  });
}

base::Status ShutdownRouterHTTPServers(const base::Context& ctx,
                                       const std::vector<api::HttpServer*>& servers) {
  std::optional<base::Error> first;
  for (api::HttpServer* server : servers) {
    if (server == nullptr) continue;
    // Shutdown stands first in the condition, so it runs whether or not an error is already held.
    // One `ctx` serves the whole list, so a deadline on it is shared.
    if (auto done = server->Shutdown(ctx); !done && !first) first = done.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace corvane::corvane
