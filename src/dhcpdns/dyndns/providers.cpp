// The DuckDNS and No-IP updates, the dispatch on the provider's kind and the request
// helpers every provider and the echo lookup share.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "dhcpdns/dyndns/detail/providers.h"

namespace corvane::dyndns::detail {

namespace {

// The parsers need only a short answer, and an unexpected body is quoted in the error text, so
// little is asked for.
constexpr size_t kAnswerLimit = 1024;

// The No-IP answers by their first word; "" stands for any other word.
struct NoIPAnswer {
  std::string_view word{};
  std::string_view status{};   // "updated" or "ok"; empty for a failure
  std::string_view failure{};  // the failure's text (a %q template for "nohost")
};
// UpdateNoIP compares the words exactly, case included, and an empty status marks a failure. Only
// the "nohost" text goes through the formatter; another text with a placeholder would need its own
// branch there.
constexpr NoIPAnswer kNoIPAnswers[] = {
    {"good", "updated", ""},
    {"nochg", "ok", ""},
    {"911", "", "No-IP service is temporarily unavailable"},
    {"abuse", "", "No-IP account is blocked for abuse"},
    {"nohost", "", "No-IP hostname %q does not exist"},
    {"badauth", "", "No-IP authentication failed"},
    {"!donator", "", "No-IP feature is not enabled for this account"},
    {"badagent", "", "No-IP rejected the client user agent"},
};

// Removes every `c` at both ends, not just one, and keeps those inside. Text made of nothing else
// becomes empty, which is why each loop tests for that before it looks at an end.
std::string Trim(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return std::string(text);
}

// GET `url` with `call`'s client, its body read to the answer limit; then the status.
struct Answer {
  int status = 0;
  std::string body{};  // trimmed
};
// An error here means that the request or the reading of its body failed. An HTTP error status
// still comes back as an Answer, so each caller must check it before trusting the body. Trimming
// lets "OK" with a line break after it equal "OK".
std::expected<Answer, base::Error> GetAnswer(const ProviderCall& call,
                                             httpclient::Request request) {
  // Set on this function's own copy of the request, replacing any limit the caller chose.
  request.body_limit = kAnswerLimit;
  auto response = call.client.Do(call.ctx, request);
  if (!response) return std::unexpected(response.error());
  auto body = response->LimitedBody();
  if (!body) return std::unexpected(body.error());
  return Answer{.status = response->status, .body = std::string(base::TrimSpace(*body))};
}

}  // namespace

httpclient::Client ProviderClient(std::string_view device, const std::string& ca_bundle) {
  // The total limit equals the connect limit, so a slow connect leaves less of the 15 seconds for
  // the answer.
  return httpclient::Client({.connect_timeout = std::chrono::seconds(15),
                             .total_timeout = std::chrono::seconds(15),
                             .keepalive = std::chrono::seconds(30),
                             .expect_continue_timeout = std::chrono::seconds(1),
                             .device = std::string(base::TrimSpace(device)),
                             .ca_bundle = ca_bundle,
                             .proxy = httpclient::Proxy::kEnvironment});
}

// A setting of blanks counts as unset. The result is a copy, so it doesn't depend on the views
// passed in.
std::string EndpointOr(std::string_view configured, std::string_view fallback) {
  const std::string_view trimmed = base::TrimSpace(configured);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::expected<std::string, base::Error> WithQuery(
    std::string_view url, const std::vector<std::pair<std::string, std::string>>& set) {
  auto parsed = netaddr::ParseURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto query = netaddr::ParseQuery(parsed->raw_query);
  if (!query) return std::unexpected(query.error());
  // Assigning a one-element list drops all earlier values of the key; appending would send the old
  // value as well.
  for (const auto& [key, value] : set) (*query)[key] = {value};
  parsed->raw_query = netaddr::EncodeQuery(*query);
  parsed->force_query = false;
  return parsed->String();
}

// Builds a fresh client for each call, bound to the given device, and lends it to the chosen
// update through `call`, so neither may be kept after the return. Kinds are compared exactly and
// must arrive trimmed and in lower case.
std::expected<ProviderUpdate, base::Error> UpdateProvider(
    const base::Context& ctx, const config::DynamicDNSProvider& provider,
    const std::string& address, const std::string& device, const Settings& settings) {
  const httpclient::Client client = ProviderClient(device, settings.ca_bundle);
  const ProviderCall call{.ctx = ctx,
                          .client = client,
                          .provider = provider,
                          .endpoints = settings.endpoints,
                          .address = address};
  if (provider.provider == "duckdns") return UpdateDuckDNS(call);
  if (provider.provider == "noip") return UpdateNoIP(call);
  if (provider.provider == "cloudflare") return UpdateCloudflare(call);
  return std::unexpected(base::Errorf("unsupported dynamic DNS provider %q", provider.provider));
}

std::string DuckDNSDomain(std::string_view hostname) {
  // The final dot has to go before the zone is looked for: "Home.DuckDNS.org." becomes
  // "home.duckdns.org" and then "home". With the dot still there the suffix would not match.
  std::string domain = Trim(base::ToLower(base::TrimSpace(hostname)), '.');
  if (domain.ends_with(kDuckDNSZoneSuffix))
    domain.resize(domain.size() - kDuckDNSZoneSuffix.size());
  return domain;
}

std::expected<ProviderUpdate, base::Error> UpdateDuckDNS(const ProviderCall& call) {
  auto url = WithQuery(EndpointOr(call.endpoints.duckdns_update_url, kDefaultDuckDNSUpdateURL),
                       {{"domains", DuckDNSDomain(call.provider.hostname)},
                        {"token", call.provider.token},
                        {"ip", call.address}});
  if (!url) return std::unexpected(url.error());
  auto request = httpclient::NewRequest("GET", *url);
  if (!request) return std::unexpected(request.error());
  auto answer = GetAnswer(call, std::move(*request));
  if (!answer) return std::unexpected(answer.error());
  // Checked before the body, so an error page is reported by its code and not as an unexpected
  // response.
  if (!IsSuccess(answer->status)) {
    return std::unexpected(
        base::Errorf("DuckDNS returned HTTP %d", static_cast<int64_t>(answer->status)));
  }
  if (answer->body == "KO") return std::unexpected(base::Error("DuckDNS rejected the update"));
  // This answer doesn't say whether the address changed, so the result claims no update.
  if (answer->body == "OK") return ProviderUpdate{.status = "ok", .updated = false};
  return std::unexpected(base::Errorf("DuckDNS returned unexpected response %q", answer->body));
}

std::expected<ProviderUpdate, base::Error> UpdateNoIP(const ProviderCall& call) {
  auto url = WithQuery(EndpointOr(call.endpoints.noip_update_url, kDefaultNoIPUpdateURL),
                       {{"hostname", call.provider.hostname}, {"myip", call.address}});
  if (!url) return std::unexpected(url.error());
  auto request = httpclient::NewRequest("GET", *url);
  if (!request) return std::unexpected(request.error());
  // The credentials travel in a header, not in the URL, unlike DuckDNS's token, which is part of
  // the query.
  request->basic_auth =
      httpclient::BasicAuth{.username = call.provider.username, .password = call.provider.password};
  request->headers.emplace_back("User-Agent",
                                base::Sprintf("VantelRouter/0.1 (+%s)", kNoIPContactURL));
  auto answer = GetAnswer(call, std::move(*request));
  if (!answer) return std::unexpected(answer.error());
  if (!IsSuccess(answer->status)) {
    return std::unexpected(
        base::Errorf("No-IP returned HTTP %d", static_cast<int64_t>(answer->status)));
  }
  const auto words = base::Fields(answer->body);
  // Guards the front() call below, which needs at least one word.
  if (words.empty()) return std::unexpected(base::Error("No-IP returned an empty response"));
  for (const NoIPAnswer& known : kNoIPAnswers) {
    if (words.front() != known.word) continue;
    if (!known.status.empty()) {
      // "good" gives the status "updated" and sets the flag; "nochg" gives "ok" and leaves it
      // false.
      return ProviderUpdate{.status = std::string(known.status),
                            .updated = known.status == "updated"};
    }
    if (known.word == "nohost")
      return std::unexpected(base::Errorf(known.failure, call.provider.hostname));
    return std::unexpected(base::Error(std::string(known.failure)));
  }
  // Reached when no word of the table matches; the whole body is quoted, not just its first word.
  return std::unexpected(base::Errorf("No-IP returned unexpected response %q", answer->body));
}

}  // namespace corvane::dyndns::detail
