/*
 * Starts the daemon's HTTPS management listener and, if configured, a plain HTTP listener that
 * sends requests on to it. Start-up runs in a fixed order: certificate, redirect handler, then the
 * servers, each on a thread that serves, reports to the shared tracker and tries again after a
 * failure. Whatever can fail for good is done before the first thread exists, while a failure to
 * listen is left to the retry loop. The threads hold references to the servers, the logger and the
 * tracker, so these must stay alive until the threads have ended.
 */
#include "cmd/corvane/gateway.h"

#include <utility>

#include "base/duration.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "cmd/corvane/checks.h"
#include "cmd/corvane/listeners.h"
#include "router/management/certificate.h"
#include "router/management/gateway_status.h"

namespace corvane::corvane {
namespace {

// Works in a single pass over the input, so the ampersands it writes are not escaped again: a&b
// becomes a&amp;b. Bytes outside the five special characters, those of UTF-8 sequences included,
// are copied unchanged.
std::string HTMLEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Brackets are stripped first and put back only if the host contains a colon, so "fd00::1" and
// "[fd00::1]" with port "8443" both give "[fd00::1]:8443".
std::string URLHostForListen(std::string_view host, std::string_view port) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on operator+ here.
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  // 443 is the default port of https, so a URL without it leads to the same place.
  if (port != "443") out.append(":").append(port);
  return out;
}

std::expected<api::Handler, base::Error> NativeManagementRedirectHandler(
    std::string_view https_listen) {
  auto parts = SplitListenAddress(https_listen);
  if (!parts) return std::unexpected(parts.error());
  const std::string target = "https://" + URLHostForListen(parts->host, parts->port);
  // The target is captured by value because the handler outlives this call and the view it was
  // given.
  return api::Handler([target](api::Request& req, api::Response& res) {
    netaddr::URL url;
    url.path = req.path;
    // Both forms are set so that EscapedPath can keep the received encoding: "/a%2Fb" stays as it
    // is, where the decoded "/a/b" alone would lose the difference. If the raw form does not match
    // the path, the path is encoded afresh.
    url.raw_path = req.raw_path;
    const std::string path = url.EscapedPath();
    std::string location = target;
    location.append(path.empty() ? std::string_view("/") : std::string_view(path));
    if (!req.raw_query.empty()) location.append("?").append(req.raw_query);
    res.status = 301;
    res.headers.Set("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      res.headers.Set("Content-Type", "text/html; charset=utf-8");
      // The location carries the client's path and query, so it is escaped before it goes into the
      // attribute: "?a=1&b=2" is written as "?a=1&amp;b=2". The header above takes the unescaped
      // form.
      res.body = "<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
  });
}

base::Status ServeManagedGatewayHTTPServer(const base::Logger& logger, api::HttpServer& server,
                                           const std::string& label, const std::string& cert,
                                           const std::string& key, management::GatewayTracker* sink,
                                           const std::string& listener) {
  // Reported before the bind, so an attempt that fails at once reports "ok" first too.
  if (sink != nullptr) sink->SetListenerStatus(listener, "ok", "listener started");
  return ServeRouterHTTPServer(logger, server, label, cert, key);
}

std::thread StartRetryingManagedGatewayServer(const base::Context& ctx, const base::Logger& logger,
                                              api::HttpServer& server, std::string label,
                                              std::string cert, std::string key,
                                              management::GatewayTracker* sink,
                                              std::string listener,
                                              std::chrono::nanoseconds retry) {
  // The context is copied and the strings are moved into the thread, but the logger and the server
  // are held by reference and the sink by pointer; those three must outlive the thread.
  return std::thread([ctx, &logger, &server, label = std::move(label), cert = std::move(cert),
                      key = std::move(key), sink, listener = std::move(listener), retry] {
    const std::string interval = base::FormatDuration(retry);
    while (true) {
      // A failing attempt passes through "warning", "ok" and "degraded" in turn, and the last one
      // stands during the wait.
      if (sink != nullptr) sink->SetListenerStatus(listener, "warning", "listener starting");
      auto served = ServeManagedGatewayHTTPServer(logger, server, label, cert, key, sink, listener);
      // A clean return or a shutdown ends the thread; any other error leads to another attempt.
      if (served || base::Is(served.error(), api::kServerClosed)) return;
      // Whatever the cause, the address is taken as not there yet.
      if (sink != nullptr) sink->SetListenerStatus(listener, "degraded", served.error().Text());
      logger.Warn(
          label + " server unavailable; retrying",
          {{"addr", server.Address()}, {"retry_interval", interval}, {"error", served.error()}});
      // WaitFor returns true when the context ends, which cuts the wait short. The context is not
      // passed to the serving call, so a server that is already listening has to be shut down to
      // end this thread.
      if (ctx.WaitFor(retry)) return;
    }
  });
}

std::optional<NativeGateway> StartNativeManagementGateway(const base::Context& ctx,
                                                          const GatewaySettings& settings,
                                                          const api::Server& api_server,
                                                          management::GatewayTracker& tracker,
                                                          const base::Logger& logger) {
  NativeGateway out;
  const std::string https(base::TrimSpace(settings.https_listen));
  // An engaged but empty result means the gateway is not configured, whereas nullopt means
  // preparation failed. A redirect address without an HTTPS address starts nothing.
  if (https.empty()) return out;
  auto cert = management::EnsureCertificate({.state_dir = settings.tls_state_dir,
                                             .hosts = settings.hosts,
                                             .name = {},
                                             .clock = {},
                                             .random = {}});
  if (!cert) {
    logger.Error("prepare native management gateway certificate", {{"error", cert.error()}});
    return std::nullopt;
  }
  tracker.SetCertificate(*cert);
  logger.Info("native management gateway certificate ready",
              {{"cert", cert->cert_path},
               {"ca", cert->ca_cert_path},
               {"fingerprint", cert->cert_fingerprint_sha256},
               {"expires", base::FormatRFC3339(cert->cert_not_after)}});
  // The redirect is prepared before any listener starts, so that a failure leaves none.
  const std::string redirect(base::TrimSpace(settings.redirect_listen));
  std::optional<api::Handler> redirect_handler;
  if (!redirect.empty()) {
    auto handler = NativeManagementRedirectHandler(https);
    if (!handler) {
      logger.Error("prepare native management gateway redirect", {{"error", handler.error()}});
      return std::nullopt;
    }
    redirect_handler = std::move(*handler);
  }
  constexpr std::string_view kLabel = "native management gateway";
  // The servers live on the heap, so the references given to the threads stay valid when `out` is
  // moved to the caller. The caller must shut the servers down and join the threads before
  // dropping the result, since destroying a joinable std::thread terminates the process.
  out.https =
      NewRouterAPIHTTPServer(https, api_server, logger, std::string(kLabel), settings.limits);
  out.threads.push_back(StartRetryingManagedGatewayServer(
      ctx, logger, *out.https, std::string(kLabel), cert->cert_path, cert->key_path, &tracker,
      "https", settings.retry));
  if (redirect_handler) {
    const std::string label = std::string(kLabel) + " redirect";
    out.redirect =
        NewRouterHTTPServer(redirect, std::move(*redirect_handler), logger, label, settings.limits);
    // With an empty certificate and key this listener speaks plain HTTP. It reports under its own
    // name, so its state does not overwrite that of "https".
    out.threads.push_back(StartRetryingManagedGatewayServer(
        ctx, logger, *out.redirect, label, "", "", &tracker, "http_redirect", settings.retry));
  }
  return out;
}

}  // namespace corvane::corvane
