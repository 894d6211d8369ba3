// Reading the rule counters of a large table: ParseCounters of an `nft -j list table`
// listing with 20,000 counted rules, beside simdjson's bare parse of the same text (a new
// parser each time, as ParseCounters' first call on a thread has, and a reused one).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "base/format.h"
#include "firewall/nft/counters.h"

namespace corvane {
namespace {

constexpr int kRules = 20000;

// The shape nft 1.0.6 writes: metainfo, table, chains, then rules with match, counter and
// verdict expressions and the rule's comment.
std::string Listing() {
  std::string out =
      R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, )"
      R"({"table": {"family": "inet", "name": "vantel", "handle": 1}}, )"
      R"({"chain": {"family": "inet", "table": "vantel", "name": "input", "handle": 2, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})";
  static const char* kComments[] = {"rule ssh-admin-%d", "port-forward web-%d", "nat-bypass vpn-%d",
                                    "allow one-to-one-nat o-%d", "default LAN to WAN policy %d"};
  for (int i = 0; i < kRules; ++i) {
    out += base::Sprintf(
        R"(, {"rule": {"family": "inet", "table": "vantel", "chain": "input", "handle": %d, "comment": "%s", "expr": [)"
        R"({"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "eth%d"}}, )"
        R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": %d}}, )"
        R"({"counter": {"packets": %d, "bytes": %d}}, {"accept": null}]}})",
        i + 10, base::Sprintf(kComments[i % 5], i), i % 8, 1 + i % 65535, i * 7, i * 7 * 64);
  }
  out += "]}";
  return out;
}

const std::string& Text() {
  static const std::string text = Listing();
  return text;
}

void BM_ParseCounters(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    auto counters = nft::ParseCounters(text);
    if (!counters || counters->size() != kRules) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(counters);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCounters)->Unit(benchmark::kMillisecond);

void BM_SimdjsonParseNewParser(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonParseNewParser)->Unit(benchmark::kMillisecond);

void BM_SimdjsonParseReusedParser(benchmark::State& state) {
  const std::string& text = Text();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonParseReusedParser)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
