#include "ids/suricata/rule_download.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "host/httpclient/httpclient.h"
#include "host/httpclient/public_address.h"

namespace corvane::suricata {
namespace {

const base::Error& NotPublic() {
  static const base::Error err("rule source URL host must resolve to a public address");
  return err;
}

// The download's judgement: a public address, or one the options allow.
class Guard {
 public:
  explicit Guard(const DownloadOptions& options) : options_(&options) {}

  [[nodiscard]] bool Allowed(const netaddr::Addr& address) const {
    const netaddr::Addr plain = address.Unmap().WithZone("");
    return SafeRuleSourceAddress(address) ||
           std::ranges::find(options_->allowed_addresses, plain) !=
               options_->allowed_addresses.end();
  }

  [[nodiscard]] base::Status ValidateURL(const netaddr::URL& url) const {
    if (url.host.empty()) return std::unexpected(base::Error("rule source URL is required"));
    if (url.scheme != "https") {
      return std::unexpected(base::Error("rule source URL must use https"));
    }
    if (url.user) {
      return std::unexpected(base::Error("rule source URL must not include credentials"));
    }
    const std::string host(base::TrimSpace(url.Hostname()));
    if (host.empty()) return std::unexpected(base::Error("rule source URL host is required"));
    if (auto literal = netaddr::ParseAddr(host); literal && !Allowed(*literal)) {
      return std::unexpected(NotPublic());
    }
    return {};
  }

 private:
  const DownloadOptions* options_;
};

httpclient::Options ClientOptions(const Guard& guard, const DownloadOptions& options) {
  using std::chrono::seconds;
  auto redirect_check = [guard](const netaddr::URL& next, int requests) -> base::Status {
    if (requests >= kMaxRuleSourceRequests) {
      return std::unexpected(
          base::Errorf("rule source returned more than %d redirects", kMaxRuleSourceRequests));
    }
    return guard.ValidateURL(next);
  };
  // Every address curl would connect to, after its name lookup: an unsafe one is skipped
  // and the next one tried.
  auto dial_check = [guard](const netaddr::Addr& address, uint16_t /*port*/) -> base::Status {
    if (!guard.Allowed(address)) return std::unexpected(NotPublic());
    return {};
  };
  // One fresh transfer per download: no pool of idle connections to bound. The connect
  // limit also bounds the TLS handshake.
  return httpclient::Options{.connect_timeout = seconds(45),
                             .total_timeout = seconds(45),
                             .keepalive = seconds(30),
                             .expect_continue_timeout = seconds(1),
                             .device = {},
                             .ca_bundle = options.ca_bundle,
                             .proxy = httpclient::Proxy::kNone,
                             .redirect_check = std::move(redirect_check),
                             .dial_check = std::move(dial_check)};
}

}  // namespace

bool SafeRuleSourceAddress(const netaddr::Addr& address) {
  return httpclient::IsPublicAddress(address);
}

base::Status ValidateRuleSourceURL(const netaddr::URL& url) {
  static const DownloadOptions kProduction;
  return Guard(kProduction).ValidateURL(url);
}

std::expected<std::string, base::Error> DownloadRuleSource(const base::Context& ctx,
                                                           std::string_view url,
                                                           const DownloadOptions& options) {
  const std::string_view trimmed = base::TrimSpace(url);
  auto parsed = netaddr::ParseURL(trimmed);
  if (!parsed) return std::unexpected(base::Errorf("parse rule source URL: %w", parsed.error()));
  const Guard guard(options);
  if (auto ok = guard.ValidateURL(*parsed); !ok) return std::unexpected(ok.error());
  auto request = httpclient::NewRequest("GET", trimmed);
  if (!request) return std::unexpected(request.error());
  request->body_limit = static_cast<size_t>(kMaxRuleSourceBytes);
  const httpclient::Client client(ClientOptions(guard, options));
  auto response = client.Do(ctx, *request);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(base::Errorf("rule source returned HTTP %d", response->status));
  }
  if (response->body_exceeded) {
    return std::unexpected(base::Errorf("rule source exceeds %d bytes", kMaxRuleSourceBytes));
  }
  return std::move(response->body);
}

}  // namespace corvane::suricata
