// The per-feed runs of the two feed refreshes: read each enabled feed, parse it, combine.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/space.h"
#include "base/text.h"
#include "router/service/feeds/blocklist.h"
#include "router/service/feeds/refresh.h"
#include "security/reputation/reputation.h"

namespace corvane::service {
namespace {

// Turns a list of configured feeds into one sorted list of blocked values and a status for each
// enabled feed, in configuration order. Both runs read a feed through ReadFeed, parse it and merge
// it; a feed that fails sets its own status and clears all_succeeded, and the loop goes on to the
// next. The DNS run takes a feed whole or not at all, while the reputation run keeps the good
// entries of a faulty feed. Values are returned even after a failure, so a caller must look at
// all_succeeded before replacing a stored list.
template <typename Feed>
std::string UrlOrPath(const Feed& feed) {
  const std::string_view url = base::TrimSpace(feed.url);
  return std::string(url.empty() ? base::TrimSpace(feed.path) : url);
}

// A URL wins over a path, by the same trimmed test as in UrlOrPath, so the source in a status
// names what was read. The timeout, https_only and guard apply only to a URL.
template <typename Feed>
std::expected<std::string, base::Error> ReadFeed(const base::Context& ctx, const Feed& feed,
                                                 size_t limit, std::chrono::seconds timeout,
                                                 bool https_only, const RemoteFeedGuard& guard) {
  if (!base::TrimSpace(feed.url).empty()) {
    return ReadRemoteFeed(ctx, feed.url, limit, timeout, https_only, guard);
  }
  return ReadLocalFeedFile(feed.path, limit);
}

}  // namespace

// Whitespace is collapsed before the cut, so runs of spaces do not use up the limit and the text
// stays on one line.
std::string FeedStatusError(const base::Error& err) {
  return base::TruncateRunes(base::CollapseSpace(err.Text()), kMaxFeedStatusError);
}

std::string DNSBlocklistFeedSource(const config::DNSBlocklistFeed& feed) {
  return UrlOrPath(feed);
}

std::string FeedSource(const config::IPReputationFeed& feed) { return UrlOrPath(feed); }

FeedSourcesRun<config::DNSBlocklistFeedStatus, base::TextList> RefreshDNSBlocklistFeedSources(
    const base::Context& ctx, const std::vector<config::DNSBlocklistFeed>& feeds, base::Time now,
    const RemoteFeedGuard& guard) {
  // Taken once, so all statuses of a run carry the same time however long the reads last.
  const std::string stamp = base::FormatRFC3339Nano(now.UTC());
  FeedSourcesRun<config::DNSBlocklistFeedStatus, base::TextList> run;
  // Shared by all feeds, so the cap counts distinct domains over the whole run.
  DNSBlocklistCombiner combined(kMaxDNSShieldDomains);
  for (const config::DNSBlocklistFeed& feed : feeds) {
    if (!feed.enabled) continue;
    config::DNSBlocklistFeedStatus status{.feed_id = feed.id,
                                          .source = DNSBlocklistFeedSource(feed),
                                          .status = "ok",
                                          .error = {},
                                          .domains = 0,
                                          .updated_at = stamp};
    // Works on status by reference and so has to be called before status is moved into run.
    auto fail = [&](std::string text) {
      status.status = "error";
      status.error = std::move(text);
      run.all_succeeded = false;
    };
    auto text = ReadFeed(ctx, feed, kDNSShieldFeedLimit, kDNSShieldFeedTimeout, true, guard);
    if (!text) {
      fail(FeedStatusError(text.error()));
    } else if (auto domains = ParseDNSBlocklistDomains(*text); !domains) {
      fail(FeedStatusError(domains.error()));
    } else if (domains->empty()) {
      fail("no domains found");
    } else if (!combined.Add(std::move(*domains), status.domains)) {
      fail(base::Sprintf("feed exceeds %d unique DNS block domains",
                         static_cast<uint64_t>(kMaxDNSShieldDomains)));
    }
    run.statuses.push_back(std::move(status));
  }
  run.values = combined.Take();
  return run;
}

FeedSourcesRun<config::IPReputationFeedStatus> RefreshIPReputationFeedSources(
    const base::Context& ctx, const std::vector<config::IPReputationFeed>& feeds, base::Time now,
    const RemoteFeedGuard& guard) {
  const std::string stamp = base::FormatRFC3339Nano(now.UTC());
  FeedSourcesRun<config::IPReputationFeedStatus> run;
  std::unordered_set<std::string> seen;
  for (const config::IPReputationFeed& feed : feeds) {
    if (!feed.enabled) continue;
    config::IPReputationFeedStatus status{.feed_id = feed.id,
                                          .source = FeedSource(feed),
                                          .status = "ok",
                                          .error = {},
                                          .entries = 0,
                                          .updated_at = stamp};
    auto text =
        ReadFeed(ctx, feed, kIPReputationFeedLimit, kIPReputationFeedTimeout, false, guard);
    if (!text) {
      status.status = "error";
      status.error = FeedStatusError(text.error());
      run.all_succeeded = false;
      run.statuses.push_back(std::move(status));
      continue;
    }
    std::unordered_set<std::string> own;
    for (const reputation::ListEntry& value : reputation::ParseListEntries(*text)) {
      auto entry = reputation::ParseEntry(value.value);
      if (!entry) {
        // The first bad value names the feed's error; the rest still count.
        if (status.error.empty()) {
          status.error = base::Sprintf("line %d: %v", value.line, entry.error());
        }
        // One bad value marks the whole feed as failed, though its good entries are still counted
        // and listed.
        status.status = "error";
        run.all_succeeded = false;
        continue;
      }
      if (own.insert(entry->canonical).second) ++status.entries;
      if (seen.insert(entry->canonical).second) run.values.push_back(entry->canonical);
    }
    run.statuses.push_back(std::move(status));
  }
  // Sorting as strings makes the result independent of feed and line order.
  std::ranges::sort(run.values);
  return run;
}

}  // namespace corvane::service
