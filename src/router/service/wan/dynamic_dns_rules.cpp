// The pure parts of the dynamic DNS refresh: due times, status cleaning and the merge.
#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "config/dns_rules.h"
#include "config/normalize.h"
#include "router/service/audit/summaries.h"
#include "router/service/detail/common.h"
#include "router/service/wan/dynamic_dns.h"
#include "router/service/wan/group_members.h"

namespace corvane::service {
namespace {

// Decides which dynamic DNS providers need a refresh and shapes the statuses a refresh brings
// back. The timing functions index the configured statuses by provider id, derive a due time from
// the last check, and compare it with a `now` passed in, so no clock is read here. The status
// functions redact error texts, flatten and cut the fields, and lay the fresh list over the stored
// one. Nothing is kept between calls.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would insert text without end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that itself contains `from`
  // cannot loop.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::chrono::nanoseconds ProviderInterval(const config::DynamicDNSProvider& provider,
                                          const config::DynamicDNSStatus* status) {
  // An error overrides the configured interval, so a provider set to 24 hours is still retried
  // soon.
  if (status != nullptr && status->status == "error") return kDynamicDNSErrorInterval;
  auto interval = config::DynamicDNSRefreshInterval(provider.interval);
  return interval ? *interval : std::chrono::nanoseconds(kDynamicDNSDefaultInterval);
}

// When the provider is due next; `now` without a status or a readable check time.
base::Time ProviderDueAt(
    base::Time now, const config::DynamicDNSProvider& provider,
    const std::map<std::string, config::DynamicDNSStatus, std::less<>>& index) {
  // The index holds trimmed ids, so the lookup has to trim as well.
  const auto found = index.find(base::TrimSpace(provider.id));
  if (found == index.end()) return now;
  const config::DynamicDNSStatus& status = found->second;
  if (status.checked_at.empty()) return now;
  auto checked = base::ParseRFC3339(status.checked_at);
  if (!checked) return now;
  // A provider with a 15 minute interval checked at 11:50 is due at 12:05.
  return checked->Add(ProviderInterval(provider, &status));
}

}  // namespace

bool DynamicDNSAutoRefreshActive(const config::Config& cfg) {
  const config::DynamicDNSConfig& dynamic = cfg.dns.dynamic;
  return dynamic.enabled &&
         std::ranges::any_of(dynamic.providers, &config::DynamicDNSProvider::enabled);
}

std::map<std::string, config::DynamicDNSStatus, std::less<>> DynamicDNSStatusByProvider(
    const std::vector<config::DynamicDNSStatus>& statuses) {
  std::map<std::string, config::DynamicDNSStatus, std::less<>> index;
  for (const config::DynamicDNSStatus& s : statuses) {
    const std::string id(base::TrimSpace(s.provider_id));
    // Blank ids are dropped, and a later status for the same id replaces the earlier one.
    if (!id.empty()) index[id] = s;
  }
  return index;
}

std::optional<DynamicDNSProviderSet> DueDynamicDNSProviders(base::Time now,
                                                            const config::Config& cfg) {
  return DueDynamicDNSProvidersOfNormal(now, config::Normalize(cfg));
}

// Expects a configuration that is already normalized. No value means automatic refresh is off; an
// empty set means it is on but nothing is due yet.
std::optional<DynamicDNSProviderSet> DueDynamicDNSProvidersOfNormal(base::Time now,
                                                                    const config::Config& normal) {
  if (!DynamicDNSAutoRefreshActive(normal)) return std::nullopt;
  const auto index = DynamicDNSStatusByProvider(normal.dns.dynamic.statuses);
  DynamicDNSProviderSet due;
  for (const config::DynamicDNSProvider& p : normal.dns.dynamic.providers) {
    // A due time equal to `now` counts as due, hence the negated After.
    if (p.enabled && !ProviderDueAt(now, p, index).After(now)) due.insert(p.id);
  }
  return due;
}

base::Time NextDynamicDNSRefreshAt(base::Time now, const config::Config& cfg) {
  return NextDynamicDNSRefreshAtOfNormal(now, config::Normalize(cfg));
}

// Gives `now` when something is due, otherwise the earliest due time among enabled providers, and
// the zero time when none is enabled. The loop looks at the providers' own flags and not at the
// global switch.
base::Time NextDynamicDNSRefreshAtOfNormal(base::Time now, const config::Config& normal) {
  if (auto due = DueDynamicDNSProvidersOfNormal(now, normal); due && !due->empty()) return now;
  const auto index = DynamicDNSStatusByProvider(normal.dns.dynamic.statuses);
  std::optional<base::Time> next;
  for (const config::DynamicDNSProvider& p : normal.dns.dynamic.providers) {
    if (!p.enabled) continue;
    const base::Time at = ProviderDueAt(now, p, index);
    if (!next || at.Before(*next)) next = at;
  }
  return next.value_or(base::Time());
}

// Disabled providers contribute too, since an error text can still mention their secrets.
std::vector<std::string> DynamicDNSSecrets(
    const std::vector<config::DynamicDNSProvider>& providers) {
  std::vector<std::string> secrets;
  for (const config::DynamicDNSProvider& p : providers) {
    for (const std::string* field : {&p.password, &p.token}) {
      const std::string_view secret = base::TrimSpace(*field);
      if (!secret.empty()) secrets.emplace_back(secret);
    }
  }
  return secrets;
}

std::string RedactDynamicDNSSecrets(std::string_view text,
                                    const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    ReplaceAll(out, secret, detail::kRedacted);
    // A secret inside a URL appears in its query form, so tok/en&1 must also be found as
    // tok%2Fen%261.
    ReplaceAll(out, netaddr::QueryEscape(secret), detail::kRedacted);
  }
  return out;
}

// Runs of whitespace, line breaks included, become one space and the ends are trimmed. The limit
// counts code points, not bytes, and applies after the flattening.
std::string SanitizeDynamicDNSText(std::string_view text, int limit) {
  if (limit <= 0) return "";
  std::string joined;
  for (std::string_view word : base::Fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return TruncateRunes(joined, limit);
}

std::vector<config::DynamicDNSStatus> SanitizeDynamicDNSStatuses(
    const std::vector<config::DynamicDNSProvider>& providers,
    const std::vector<config::DynamicDNSStatus>& fresh) {
  std::vector<config::DynamicDNSStatus> out;
  if (fresh.empty()) return out;
  const std::vector<std::string> secrets = DynamicDNSSecrets(providers);
  out.reserve(fresh.size());
  for (const config::DynamicDNSStatus& s : fresh) {
    const int field = kDynamicDNSFieldRunes;
    // The error is redacted before it is cut: a secret severed at the limit would no longer match
    // and its first part would stay in the text.
    out.push_back({.provider_id = SanitizeDynamicDNSText(s.provider_id, field),
                   .status = SanitizeDynamicDNSText(s.status, field),
                   .address = SanitizeDynamicDNSText(s.address, field),
                   .checked_at = SanitizeDynamicDNSText(s.checked_at, field),
                   .updated_at = SanitizeDynamicDNSText(s.updated_at, field),
                   .error = SanitizeDynamicDNSText(RedactDynamicDNSSecrets(s.error, secrets),
                                                   kDynamicDNSErrorRunes)});
  }
  return out;
}

std::vector<config::DynamicDNSStatus> MergeDynamicDNSStatuses(
    const std::vector<config::DynamicDNSStatus>& fresh, const config::Config& cfg) {
  DynamicDNSProviderSet known;
  for (const config::DynamicDNSProvider& p : cfg.dns.dynamic.providers) {
    if (!p.id.empty()) known.insert(p.id);
  }
  std::map<std::string, config::DynamicDNSStatus, std::less<>> merged;
  // The stored list goes first so that a fresh status overwrites the stored one for the same
  // provider.
  for (const auto* list : {&cfg.dns.dynamic.statuses, &fresh}) {
    for (const config::DynamicDNSStatus& s : *list) {
      // Ids are compared exactly here, without trimming, and statuses of providers no longer
      // configured fall away.
      if (known.contains(s.provider_id)) merged[s.provider_id] = s;
    }
  }
  std::vector<config::DynamicDNSStatus> out;
  out.reserve(merged.size());
  // The map's order makes the result sorted by provider id.
  for (auto& [id, status] : merged) out.push_back(std::move(status));
  return out;
}

// Other status words, such as "skipped", count on neither side, so the two figures may add up to
// less than the list.
DynamicDNSHealth CountDynamicDNSHealth(const std::vector<config::DynamicDNSStatus>& statuses) {
  DynamicDNSHealth h;
  for (const config::DynamicDNSStatus& s : statuses) {
    if (s.status == "ok" || s.status == "updated") ++h.healthy;
    if (s.status == "error") ++h.failed;
  }
  return h;
}

std::string DynamicDNSAuditSummary(const std::vector<config::DynamicDNSStatus>& fresh) {
  if (fresh.empty()) return "refreshed dynamic DNS: no enabled providers";
  const DynamicDNSHealth h = CountDynamicDNSHealth(fresh);
  return base::Sprintf("refreshed dynamic DNS providers: %d healthy, %d failed", h.healthy,
                       h.failed);
}

}  // namespace corvane::service
