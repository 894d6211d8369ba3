// Refresh: one status per enabled provider, the dispatch to the provider's update, and the
// cleaning of failure texts.

#include "dhcpdns/dyndns/engine.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "config/normalize.h"
#include "dhcpdns/dyndns/detail/providers.h"

namespace corvane::dyndns {

namespace {

// Walks the enabled providers of a normalised configuration and turns each one's outcome into a
// status. For each provider the address is resolved first and the update sent second, and a
// failure in either step ends that provider's turn but not the loop. Failure texts pass through
// ProviderError, which hides the credentials before it flattens and shortens the text.
constexpr size_t kMaxErrorRunes = 512;

// The words of `text` joined by single spaces; control characters (line breaks, NUL,
// escape) separate words like white space, so a status holds one clean line.
std::string FlattenWords(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // and be taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  std::string out;
  for (const std::string_view word : base::Fields(spaced)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view secret, std::string_view with) {
  // An empty search text matches at every position, so the loop below would never end.
  if (secret.empty()) return;
  // The search resumes behind the inserted text; otherwise a secret such as "red" would be found
  // again inside "[redacted]" without end.
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + with.size())) {
    text.replace(at, secret.size(), with);
  }
}

}  // namespace

Engine::Engine(interfaces::Reader* interfaces, Settings settings, Seams seams)
    : interfaces_(interfaces), settings_(std::move(settings)), seams_(std::move(seams)) {}

std::expected<std::vector<config::DynamicDNSStatus>, base::Error> Engine::Refresh(
    const base::Context& ctx, const config::Config& cfg) {
  // The domain lists are not read here, and copying a large block list costs more than
  // the whole refresh.
  const config::Config normalized = config::NormalizeWithoutDomainLists(cfg);
  // Read once, so all statuses of one call share the same time.
  const base::Time now = settings_.clock != nullptr ? settings_.clock->Now() : base::Time::Now();
  const std::string checked_at = base::FormatRFC3339Nano(now.UTC());
  std::vector<config::DynamicDNSStatus> statuses;
  if (!normalized.dns.dynamic.enabled) return statuses;
  for (const config::DynamicDNSProvider& provider : normalized.dns.dynamic.providers) {
    if (!provider.enabled) continue;
    statuses.push_back(RefreshProvider(ctx, normalized, provider, checked_at));
  }
  return statuses;
}

config::DynamicDNSStatus Engine::RefreshProvider(const base::Context& ctx,
                                                 const config::Config& cfg,
                                                 const config::DynamicDNSProvider& provider,
                                                 const std::string& checked_at) const {
  config::DynamicDNSStatus status;
  status.provider_id = provider.id;
  status.checked_at = checked_at;
  auto resolved = ResolveProviderAddress(ctx, cfg, provider);
  if (!resolved) {
    status.status = "error";
    status.error = ProviderError(resolved.error(), provider);
    return status;
  }
  // Set before the update is tried, so a refused update still shows which address was meant.
  status.address = resolved->address.String();
  auto update = detail::UpdateProvider(ctx, provider, resolved->address.String(), resolved->device,
                                       settings_);
  if (!update) {
    status.status = "error";
    status.error = ProviderError(update.error(), provider);
    return status;
  }
  status.status = update->status;
  if (update->updated) status.updated_at = checked_at;
  return status;
}

std::string ProviderError(const base::Error& err, const config::DynamicDNSProvider& provider) {
  std::string text(base::TrimSpace(err.Text()));
  // The list holds copies of both strings, which live until the loop ends, so the trimmed view
  // into them stays valid.
  for (const std::string& secret : {provider.password, provider.token}) {
    const std::string_view value = base::TrimSpace(secret);
    if (value.empty()) continue;
    ReplaceAll(text, value, "[redacted]");
    // Error texts may quote a URL, where "tok/123" stands as "tok%2F123".
    ReplaceAll(text, netaddr::QueryEscape(value), "[redacted]");
  }
  // Shortening comes last: cutting first could leave half a secret that no longer matches.
  return base::TruncateRunes(FlattenWords(text), kMaxErrorRunes);
}

}  // namespace corvane::dyndns
