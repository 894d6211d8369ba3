// The Cloudflare update: look the A record up, leave it when it holds the address, change
// it when it holds another, create it when there is none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/json/fields.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "dhcpdns/dyndns/detail/providers.h"

namespace corvane::dyndns::detail {

namespace {

// Brings one Cloudflare A record in line with the address the caller found, in at most two
// exchanges. UpdateCloudflare looks the record up with a GET, then either stops, changes it with a
// PUT or creates it with a POST. Both steps hand their request to Exchange, which adds the
// headers, limits the answer, checks the HTTP status and decodes the JSON. The caller must still
// check the answer's own success flag. Errors travel back as values, nothing is retried, and no
// state outlives a call.
constexpr size_t kCloudflareAnswerLimit = size_t{1} << 20;

// The records of the Cloudflare API as this updater reads and writes them; a record sent
// carries every key.
struct CloudflareRecord {
  std::string id{};
  std::string type{};
  std::string name{};
  std::string content{};
  int64_t ttl = 0;  // 1 means automatic
  // Carried from the lookup into the PUT, so changing the address leaves the proxy setting as it
  // was.
  bool proxied = false;

  // Keys outside this list are dropped on decoding and so are not sent back by a PUT. The order
  // here is the order in the body.
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("id", &CloudflareRecord::id),     F("type", &CloudflareRecord::type),
                      F("name", &CloudflareRecord::name), F("content", &CloudflareRecord::content),
                      F("ttl", &CloudflareRecord::ttl),   F("proxied", &CloudflareRecord::proxied)};
  }
};

struct CloudflareError {
  int64_t code = 0;
  std::string message{};

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("code", &CloudflareError::code), F("message", &CloudflareError::message)};
  }
};

struct CloudflareListResponse {
  // Starts false, so the check passes just when the answer itself said true.
  bool success = false;
  std::vector<CloudflareError> errors{};
  std::vector<CloudflareRecord> result{};

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("success", &CloudflareListResponse::success),
                      F("errors", &CloudflareListResponse::errors),
                      F("result", &CloudflareListResponse::result)};
  }
};

// A write is answered with one object where the lookup gives an array, hence a second type.
// WriteRecord reads the flag and the errors but not the result.
struct CloudflareRecordResponse {
  bool success = false;
  std::vector<CloudflareError> errors{};
  CloudflareRecord result{};

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("success", &CloudflareRecordResponse::success),
                      F("errors", &CloudflareRecordResponse::errors),
                      F("result", &CloudflareRecordResponse::result)};
  }
};

// "1003 Invalid or missing zone id; message of code 0", or "unknown error".
std::string CloudflareErrors(const std::vector<CloudflareError>& errors) {
  std::string out{};
  for (const CloudflareError& e : errors) {
    // Skipped before the separator is added, so an error without text leaves no stray "; " behind.
    if (e.message.empty()) continue;
    if (!out.empty()) out += "; ";
    // Code 0 counts as no code: codes 1003 and 0 with texts "Invalid zone" and "see docs" give
    // "1003 Invalid zone; see docs".
    out += e.code == 0 ? e.message : base::Sprintf("%d %s", e.code, e.message);
  }
  return out.empty() ? "unknown error" : out;
}

// The records URL of the provider's zone: base (trailing '/' removed), "/client/v4/zones/",
// the zone id as one path segment, "/dns_records".
std::string RecordsURL(const ProviderCall& call) {
  std::string base = EndpointOr(call.endpoints.cloudflare_base_url, kDefaultCloudflareBaseURL);
  while (base.ends_with('/')) base.pop_back();
  // Escaping keeps a '/' in the zone id from starting a new path segment: "zone/same" becomes
  // "zone%2Fsame".
  return base + "/client/v4/zones/" + netaddr::PathEscape(call.provider.zone_id) + "/dns_records";
}

void SetCloudflareHeaders(httpclient::Request& request, const std::string& token) {
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Content-Type", "application/json");
}

// Sends `request` and decodes its answer into T.
template <typename T>
std::expected<T, base::Error> Exchange(const ProviderCall& call, httpclient::Request request) {
  SetCloudflareHeaders(request, call.provider.token);
  // Must be set before the request is sent; 1 << 20 bytes is 1 MiB.
  request.body_limit = kCloudflareAnswerLimit;
  auto response = call.client.Do(call.ctx, request);
  if (!response) return std::unexpected(response.error());
  // The body is read before the status is judged because the HTTP error quotes it. A body that
  // cannot be read therefore yields its own error, even when the status was a failure too.
  auto body = response->LimitedBody();
  if (!body) return std::unexpected(body.error());
  if (!IsSuccess(response->status)) {
    return std::unexpected(base::Errorf("cloudflare returned HTTP %d: %s",
                                        static_cast<int64_t>(response->status),
                                        base::TrimSpace(*body)));
  }
  auto decoded = json::Decode<T>(*body, json::Mode::kLenient);
  if (!decoded)
    return std::unexpected(base::Errorf("decode Cloudflare response: %w", decoded.error()));
  return decoded;
}

// The provider's A record, or none.
std::expected<std::optional<CloudflareRecord>, base::Error> LookUpRecord(const ProviderCall& call) {
  auto url = WithQuery(RecordsURL(call), {{"name", call.provider.hostname}, {"type", "A"}});
  if (!url) return std::unexpected(url.error());
  auto request = httpclient::NewRequest("GET", *url);
  if (!request) return std::unexpected(request.error());
  auto list = Exchange<CloudflareListResponse>(call, std::move(*request));
  if (!list) return std::unexpected(list.error());
  // A 2xx status is not enough: the API can still refuse in the body.
  if (!list->success)
    return std::unexpected(
        base::Errorf("cloudflare lookup failed: %s", CloudflareErrors(list->errors)));
  // An empty optional inside a successful result means "no such record", which leads to a create;
  // an error would stop the update.
  if (list->result.empty()) return std::nullopt;
  // With several matching records, the first alone is compared and changed.
  return list->result.front();
}

// Sends the record as JSON and reports a change once the API confirms it. `failure` is a format
// string whose single %s takes the joined API errors.
std::expected<ProviderUpdate, base::Error> WriteRecord(const ProviderCall& call,
                                                       std::string_view method,
                                                       const std::string& url,
                                                       const CloudflareRecord& record,
                                                       std::string_view failure) {
  auto request = httpclient::NewRequest(method, url, json::Encode(record));
  if (!request) return std::unexpected(request.error());
  auto answer = Exchange<CloudflareRecordResponse>(call, std::move(*request));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->success)
    return std::unexpected(base::Errorf(failure, CloudflareErrors(answer->errors)));
  return ProviderUpdate{.status = "updated", .updated = true};
}

}  // namespace

std::expected<ProviderUpdate, base::Error> UpdateCloudflare(const ProviderCall& call) {
  auto found = LookUpRecord(call);
  if (!found) return std::unexpected(found.error());
  // The outer value holds a result here, so this tests the optional inside it; `**found` below is
  // the record itself.
  if (!*found) {
    const CloudflareRecord created{.id = "",
                                   .type = "A",
                                   .name = call.provider.hostname,
                                   .content = call.address,
                                   .ttl = 1,
                                   .proxied = false};
    return WriteRecord(call, "POST", RecordsURL(call), created, "cloudflare create failed: %s");
  }
  CloudflareRecord record = **found;
  // A text comparison of two dotted addresses. Returning here saves the write, and updated = false
  // leaves the status without an "updated_at".
  if (record.content == call.address) return ProviderUpdate{.status = "ok", .updated = false};
  record.content = call.address;
  if (record.type.empty()) record.type.assign(1, 'A');  // not = "A": GCC 12 -O3 false -Wrestrict
  if (record.name.empty()) record.name = call.provider.hostname;
  // Gaps in the record found are filled because the PUT sends every key: a ttl of 0 goes out as 1,
  // while a ttl of 300 is kept.
  if (record.ttl == 0) record.ttl = 1;
  return WriteRecord(call, "PUT", RecordsURL(call) + "/" + netaddr::PathEscape(record.id), record,
                     "cloudflare update failed: %s");
}

}  // namespace corvane::dyndns::detail
