/*
 * Runs one integrity test as a fixed sequence of probes and turns their rows into a verdict. The
 * request is normalised and its interfaces are checked first; then Sequence adds rows in call
 * order: local policy, name lookups, transport probes, proxy, alternate interface. Names yields
 * the address list that Transport and Alternate start from, so it has to come before them. The
 * stages write to two places, the rows in result.checks and the slots in input, and Analyze gets
 * both after the last stage. Sanitising comes last and builds the copy the caller receives.
 */
#include "integrity/run.h"

#include <algorithm>
#include <chrono>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/config.h"
#include "integrity/classify.h"
#include "integrity/probes.h"
#include "integrity/sanitize.h"
#include "integrity/verdict.h"

namespace corvane::integrity {
namespace {

// Names no interface, so the proxy row does not take over the request's direct interface.
const ProbePath kProxyPath{.id = "proxy", .label = "HTTP Proxy", .interface = ""};

Check Skipped(std::string_view id, std::string_view label, std::string_view path,
              std::string_view detail) {
  Check check;
  check.id = id;
  check.label = label;
  check.status = kStatusSkipped;
  check.detail = detail;
  check.path = path;
  return check;
}

// The prefix keeps alternate rows apart from the direct rows of the same probe: "tcp_443" becomes
// "alternate_tcp_443".
Check Renamed(Check check, std::string_view label) {
  check.id = "alternate_" + check.id;
  check.label = label;
  return check;
}

// Holds references to locals of Run, so it must not outlive that call.
struct Sequence {
  const base::Context& ctx;
  const NormalizedRequest& req;
  const config::Config& cfg;
  const ProbeEnv& env;
  Result& result;
  AnalysisInput input{};

  // The returned reference is valid only until the next Add, since push_back may move the rows.
  // Callers copy from it at once.
  Check& Add(Check check) {
    result.checks.push_back(std::move(check));
    return result.checks.back();
  }

  // Rows up to the DNS-over-HTTPS lookup; the probe address list.
  std::vector<std::string> Names(const ProbePath& direct) {
    const std::string& host = req.host;
    // An address literal needs no lookup: one row replaces the system, trusted and DoH rows, and
    // trusted_dns stays empty.
    if (netaddr::ParseAddr(host)) {
      Check target;
      target.id = "target_address";
      target.label = "Target Address";
      target.status = kStatusOK;
      target.detail = "Target is already an IP address.";
      target.addresses = {host};
      target.path = "direct";
      target.interface = direct.interface;
      input.system_dns = Add(target);
      return PublicProbeAddresses({host});
    }
    // Answers of the different resolvers are pooled, so a host that only one of them resolves
    // still gets probed. Duplicates go in PublicProbeAddresses.
    std::vector<std::string> found;
    auto collect = [&](const Check& check) {
      found.insert(found.end(), check.addresses.begin(), check.addresses.end());
    };
    input.system_dns = Add(LookupSystemDNS(ctx, host, env));
    collect(input.system_dns);
    for (const std::string& resolver : req.request.trusted_resolvers) {
      input.trusted_dns.push_back(Add(LookupTrustedDNS(ctx, host, resolver, direct, env)));
      collect(input.trusted_dns.back());
    }
    input.doh = Add(LookupDoH(ctx, host, direct, env));
    collect(input.doh);
    return PublicProbeAddresses(found);
  }

  void Transport(const ProbePath& direct, const std::vector<std::string>& addrs) {
    const std::string& host = req.host;
    input.tcp_443 = Add(ProbeTCP(ctx, addrs, "443", direct, env));
    input.tcp_80 = Add(ProbeTCP(ctx, addrs, "80", direct, env));
    // The two TLS rows are passed the same arguments except for the SNI flag, so a difference
    // between them points to the name sent.
    input.tls_sni = Add(ProbeTLS(ctx, addrs, host, true, direct, env));
    input.tls_no_sni = Add(ProbeTLS(ctx, addrs, host, false, direct, env));
    input.certificate = Add(InspectTLSCertificate(ctx, addrs, host, direct, env));
    input.http_direct = Add(ProbeHTTPWithAddresses(ctx, req.target_url, addrs, direct, env));
    input.http_host_header =
        Add(ProbeHTTPHostHeader(ctx, req.target_url, addrs, host, direct, env));
  }

  base::Status Proxy() {
    if (req.request.proxy_url.empty()) {
      input.proxy =
          Add(Skipped("http_proxy", "HTTP Proxy", "proxy", "No HTTP/HTTPS proxy provided."));
      return {};
    }
    auto proxy = ParseProxyURL(req.request.proxy_url);
    // An unparsable proxy URL ends the whole run with an error; the rows gathered so far are
    // dropped with it.
    if (!proxy) return std::unexpected(proxy.error());
    input.proxy = Add(ProbeHTTP(ctx, req.target_url, *proxy, kProxyPath, env));
    return {};
  }

  // Adds one skipped row without an alternate interface, otherwise four rows. Of those four only
  // the HTTP row goes into input; the others appear in result.checks alone.
  void Alternate(const std::vector<std::string>& direct_addrs) {
    const std::string& name = req.request.alternate_interface;
    if (name.empty()) {
      input.alternate_http =
          Add(Skipped("alternate_interface", "Alternate Interface", "alternate_interface",
                      "No WireGuard/VPN or other alternate interface selected."));
      return;
    }
    const ProbePath alt{
        .id = "alternate_interface", .label = "Alternate Interface", .interface = name};
    const std::string& host = req.host;
    const Check doh = Add(Renamed(LookupDoH(ctx, host, alt, env), "Alternate DoH"));
    const std::vector<std::string> addrs =
        PublicProbeAddresses(AddressesForPath(direct_addrs, doh));
    Add(Renamed(ProbeTCP(ctx, addrs, "443", alt, env), "Alternate TCP 443"));
    Add(Renamed(ProbeTLS(ctx, addrs, host, true, alt, env), "Alternate TLS with SNI"));
    input.alternate_http = Add(
        Renamed(ProbeHTTPWithAddresses(ctx, req.target_url, addrs, alt, env), "Alternate HTTP"));
  }
};

}  // namespace

std::vector<std::string> PublicProbeAddresses(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const std::string& text : UniqueStrings(addrs)) {
    auto addr = netaddr::ParseAddr(base::TrimSpace(text));
    if (addr && IsPublicProbeAddr(*addr)) out.push_back(addr->String());
  }
  // Different texts can parse to one address, such as IPv6 spellings that differ in letter case,
  // so duplicates are removed again after formatting.
  return UniqueStrings(out);
}

std::expected<Result, base::Error> Run(const base::Context& ctx, const Request& request,
                                       const config::Config& cfg, const NowFunc& now,
                                       const ProbeEnv& env, InterfaceLookup& lookup) {
  auto req = NormalizeRequest(request, env.settings);
  if (!req) return std::unexpected(req.error());
  if (auto ok = ValidateRequestedInterfaces(req->request, lookup); !ok) {
    return std::unexpected(ok.error());
  }
  // One deadline is shared by the probes that follow; a slow early probe leaves less time for
  // later ones. The returns below cancel this context first.
  const base::Context run_ctx = ctx.WithTimeout(std::chrono::seconds(req->request.timeout_seconds));
  auto clock = [&] { return now ? now() : base::Time::Now(); };
  Result result;
  result.started_at = clock();
  auto id = RunID(result.started_at, req->host);
  if (!id) {
    run_ctx.Cancel();
    return std::unexpected(id.error());
  }
  result.id = *id;
  result.target = req->request.target;
  result.url = req->request.target;
  result.host = req->host;
  result.interface = req->request.interface;
  result.alternate_interface = req->request.alternate_interface;

  const ProbePath direct{
      .id = "direct", .label = "Direct WAN", .interface = req->request.interface};
  Sequence seq{run_ctx, *req, cfg, env, result};
  seq.input.local_policy = seq.Add(CheckLocalPolicy(req->host, cfg));
  const std::vector<std::string> addrs = seq.Names(direct);
  seq.Transport(direct, addrs);
  if (auto ok = seq.Proxy(); !ok) {
    run_ctx.Cancel();
    return std::unexpected(ok.error());
  }
  seq.Alternate(addrs);
  run_ctx.Cancel();

  // Works on the raw rows, before SanitizeResult shortens texts and strips URLs.
  Analyze(result, seq.input);
  result.finished_at = clock();
  // The cast drops fractions of a millisecond: 1999.6 ms is reported as 1999.
  result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           result.finished_at.Sub(result.started_at))
                           .count();
  return SanitizeResult(result);
}

std::expected<Result, base::Error> Engine::Run(const base::Context& ctx, const Request& request,
                                               config::Config cfg, const NowFunc& now) {
  const ProbeEnv env{.settings = settings_, .bind_socket = bind_socket_};
  HostInterfaceLookup lookup;
  // The qualified name is needed: inside the class, plain Run finds the member, which hides the
  // free function.
  return integrity::Run(ctx, request, cfg, now, env, lookup);
}

}  // namespace corvane::integrity
