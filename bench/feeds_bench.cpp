// DNS block-list feeds: ParseDNSBlocklistDomains of an 8 MiB list of every form (hosts
// lines, plain domains, filter rules, comments) beside splitting the same text into lines
// with the line reader the parser uses; and DNSBlocklistCombiner merging four feeds whose
// domains sum to 200,000 and to 400,000 (pairs of feeds share theirs, so the distinct count
// stays within the cap). Compare with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true, in CPU time.
//
// The process keeps the memory it frees (fixed allocator thresholds, set in main): with
// glibc's moving ones, whether an iteration touches fresh pages depends on the sizes that
// earlier iterations freed, and on a virtual machine whose page faults cost tens of
// microseconds that step, not the code, decides the ratio of two sizes.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/lines.h"
#include "router/service/feeds/blocklist.h"

namespace corvane {
namespace {

constexpr size_t kListBytes = size_t{8} << 20;

const std::string& BlockList() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kListBytes + 256);
    out += "# Title: every form\n! Expires: 1 day\n[Adblock Plus 2.0]\n";
    for (int64_t i = 0; out.size() < kListBytes; ++i) {
      switch (i % 20) {
        case 0:
          out += base::Sprintf("# section %d\n", i);
          break;
        case 1:
        case 2:
          out += base::Sprintf("||banner%d.ads%d.example.org^$third-party\n", i, i % 97);
          break;
        case 3:
        case 4:
        case 5:
        case 6:
          out += base::Sprintf("Telemetry-%d.metrics%d.example.net\n", i, i % 89);
          break;
        default:
          out += base::Sprintf("0.0.0.0 ad-%d.tracker%d.example.com\n", i, i % 113);
      }
    }
    return out;
  }();
  return text;
}

void BM_ParseDNSBlocklistDomains(benchmark::State& state) {
  const std::string& text = BlockList();
  for (auto _ : state) {
    auto domains = service::ParseDNSBlocklistDomains(text);
    if (!domains || domains->empty()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(domains);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDNSBlocklistDomains)->Unit(benchmark::kMillisecond);

void BM_SplitBlocklistLines(benchmark::State& state) {
  const std::string& text = BlockList();
  for (auto _ : state) {
    base::TextLines lines(text, service::kMaxDNSBlocklistLine);
    size_t count = 0;
    while (true) {
      auto line = lines.Next();
      if (!line || !*line) break;
      count += (*line)->size();
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitBlocklistLines)->Unit(benchmark::kMillisecond);

// Four feeds of `sum` / 4 domains each, as the parser gives them; feeds 0 and 1 list the
// same ones, as do 2 and 3.
std::vector<std::string> FeedTexts(int64_t sum) {
  const int64_t each = sum / 4;
  std::vector<std::string> texts(4);
  for (int64_t f = 0; f < 4; ++f) {
    const int64_t from = (f / 2) * each;
    for (int64_t i = from; i < from + each; ++i) {
      texts[f] += base::Sprintf("host%d.feed-domain.example.com\n", i);
    }
  }
  return texts;
}

// A copy of a parsed feed, its views moved onto a buffer of its own.
service::DNSBlocklistDomains Copy(const service::DNSBlocklistDomains& feed) {
  size_t bytes = 0;
  for (const auto& e : feed.Entries()) bytes += e.domain.size();
  auto buffer = std::make_unique_for_overwrite<char[]>(bytes);
  std::vector<service::DNSBlocklistDomains::Entry> entries;
  entries.reserve(feed.size());
  size_t at = 0;
  for (auto e : feed.Entries()) {
    std::memcpy(buffer.get() + at, e.domain.data(), e.domain.size());
    e.domain = {buffer.get() + at, e.domain.size()};
    entries.push_back(e);
    at += e.domain.size();
  }
  return {std::move(buffer), std::move(entries)};
}

void BM_CombineFourFeeds(benchmark::State& state) {
  std::vector<service::DNSBlocklistDomains> parsed;
  for (const std::string& text : FeedTexts(state.range(0))) {
    parsed.push_back(*service::ParseDNSBlocklistDomains(text));
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<service::DNSBlocklistDomains> feeds;
    for (const auto& feed : parsed) feeds.push_back(Copy(feed));
    state.ResumeTiming();
    service::DNSBlocklistCombiner combiner(200000);
    int64_t counted = 0;
    for (auto& feed : feeds) {
      if (!combiner.Add(std::move(feed), counted)) state.SkipWithError("over the cap");
    }
    auto combined = combiner.Take();
    benchmark::DoNotOptimize(combined);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CombineFourFeeds)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
