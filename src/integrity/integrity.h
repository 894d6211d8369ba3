// The network integrity test's records: the Request a caller hands in, the Result that
// comes back with one Check per probe, the closed sets of their words, the engine's
// settings and the Runner interface through which the rest of the system starts a test.
// The probes and the run itself live beside this header; storing and showing results is
// left to the callers, who sanitise a result again before either. The probes use ldns,
// OpenSSL and libcurl directly rather than the shared client (host/httpclient): they force
// the addresses dialled, bind every socket through a callback and set a proxy per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::integrity {

// One test as asked for, decoded from the HTTP API.
struct Request {
  std::string target{};
  std::string interface{};
  std::string alternate_interface{};
  std::vector<std::string> trusted_resolvers{};
  std::string proxy_url{};
  int64_t timeout_seconds = 0;

  bool operator==(const Request&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("target", &Request::target),
                      F("interface", &Request::interface, json::kOmitEmpty),
                      F("alternate_interface", &Request::alternate_interface, json::kOmitEmpty),
                      F("trusted_resolvers", &Request::trusted_resolvers, json::kOmitEmpty),
                      F("proxy_url", &Request::proxy_url, json::kOmitEmpty),
                      F("timeout_seconds", &Request::timeout_seconds, json::kOmitEmpty)};
  }
};

// One probe, in the order the run made it.
struct Check {
  std::string id{};
  std::string label{};
  std::string status{};
  std::string detail{};
  std::string error{};
  int64_t duration_ms = 0;
  std::vector<std::string> addresses{};
  int64_t status_code = 0;
  std::string protocol{};
  std::string interface{};
  std::string path{};
  std::string error_kind{};
  std::string sni{};
  std::string subject{};
  std::string issuer{};
  std::vector<std::string> dns_names{};

  bool operator==(const Check&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &Check::id),
                      F("label", &Check::label),
                      F("status", &Check::status),
                      F("detail", &Check::detail, kOmitEmpty),
                      F("error", &Check::error, kOmitEmpty),
                      F("duration_ms", &Check::duration_ms, kOmitEmpty),
                      F("addresses", &Check::addresses, kOmitEmpty),
                      F("status_code", &Check::status_code, kOmitEmpty),
                      F("protocol", &Check::protocol, kOmitEmpty),
                      F("interface", &Check::interface, kOmitEmpty),
                      F("path", &Check::path, kOmitEmpty),
                      F("error_kind", &Check::error_kind, kOmitEmpty),
                      F("sni", &Check::sni, kOmitEmpty),
                      F("subject", &Check::subject, kOmitEmpty),
                      F("issuer", &Check::issuer, kOmitEmpty),
                      F("dns_names", &Check::dns_names, kOmitEmpty)};
  }
};

// One finished test with its verdict.
struct Result {
  std::string id{};
  std::string target{};
  std::string url{};
  std::string host{};
  std::string interface{};
  std::string alternate_interface{};
  base::Time started_at{};
  base::Time finished_at{};
  int64_t duration_ms = 0;
  std::string verdict{};
  std::string confidence{};
  std::string summary{};
  std::vector<Check> checks{};
  std::vector<std::string> evidence{};
  std::vector<std::string> next_steps{};

  bool operator==(const Result&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &Result::id),
                      F("target", &Result::target),
                      F("url", &Result::url),
                      F("host", &Result::host),
                      F("interface", &Result::interface, kOmitEmpty),
                      F("alternate_interface", &Result::alternate_interface, kOmitEmpty),
                      F("started_at", &Result::started_at),
                      F("finished_at", &Result::finished_at),
                      F("duration_ms", &Result::duration_ms),
                      F("verdict", &Result::verdict),
                      F("confidence", &Result::confidence),
                      F("summary", &Result::summary),
                      F("checks", &Result::checks),
                      F("evidence", &Result::evidence, kOmitEmpty),
                      F("next_steps", &Result::next_steps, kOmitEmpty)};
  }
};

// Check.status.
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusWarn = "warn";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusSkipped = "skipped";

// Check.error_kind of network errors, then of answers.
inline constexpr std::string_view kKindPermission = "permission";
inline constexpr std::string_view kKindReset = "reset";
inline constexpr std::string_view kKindTimeout = "timeout";
inline constexpr std::string_view kKindDNS = "dns";
inline constexpr std::string_view kKindCertificate = "certificate";
inline constexpr std::string_view kKindRefused = "refused";
inline constexpr std::string_view kKindRoute = "route";
inline constexpr std::string_view kKindNetwork = "network";
inline constexpr std::string_view kKindBlockPage = "block_page";
inline constexpr std::string_view kKindHTTPClientError = "http_client_error";
inline constexpr std::string_view kKindHTTPServerError = "http_server_error";

// Result.verdict.
inline constexpr std::string_view kVerdictNoInterference = "no_interference_detected";
inline constexpr std::string_view kVerdictDNSTampering = "likely_dns_tampering";
inline constexpr std::string_view kVerdictHTTPBlocking = "likely_http_blocking";
inline constexpr std::string_view kVerdictTCPIPBlocking = "likely_tcp_ip_blocking";
inline constexpr std::string_view kVerdictTLSSNIFiltering = "likely_tls_sni_filtering";
inline constexpr std::string_view kVerdictLocalPolicy = "local_router_policy";
inline constexpr std::string_view kVerdictSiteMayBeDown = "site_may_be_down";
inline constexpr std::string_view kVerdictInconclusive = "inconclusive";

// Result.confidence.
inline constexpr std::string_view kConfidenceHigh = "high";
inline constexpr std::string_view kConfidenceMedium = "medium";
inline constexpr std::string_view kConfidenceLow = "low";

// Where the engine turns when a request names no resolver, the DNS-over-HTTPS endpoint it
// compares with, the roots it trusts and the probes' time budgets. Public services, the
// system store and 5 s by default; tests set their own.
struct Settings {
  // Canonical "address:port" texts; exactly two.
  std::vector<std::string> default_trusted_resolvers{"1.1.1.1:53", "9.9.9.9:53"};
  // Host (with an optional ":port") of the JSON interface at "https://<host>/dns-query".
  std::string doh_host = "cloudflare-dns.com";
  // One budget per probe, shared by its attempts.
  std::chrono::milliseconds probe_timeout{5000};
  // Each connect of a dialer, within the probe's budget.
  std::chrono::milliseconds connect_timeout{5000};
  // Each HTTP request, and each address of the direct HTTP probe.
  std::chrono::milliseconds http_timeout{5000};
  // Trust anchors of every TLS check: a PEM file, a hashed directory, or both empty for
  // the system store.
  std::string ca_file{};
  std::string ca_path{};
};

// The current time; an empty function means the system clock in UTC.
using NowFunc = std::function<base::Time()>;

// Starts one integrity test. Refusals of the request end it before any packet is sent,
// with an error and no result; otherwise the result is sanitised and always carries one
// verdict. Safe to call from several request tasks at once.
class Runner {
 public:
  virtual ~Runner() = default;
  [[nodiscard]] virtual std::expected<Result, base::Error> Run(const base::Context& ctx,
                                                               const Request& request,
                                                               config::Config cfg,
                                                               const NowFunc& now) = 0;
};

}  // namespace corvane::integrity
