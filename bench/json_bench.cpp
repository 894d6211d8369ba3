// Encodes and decodes a multi-megabyte document through the field-list codec, against
// nlohmann-json's dump of the same data and simdjson's bare DOM parse of the same text.
//
// Done when: Encode is at least as fast as nlohmann's dump, and decoding takes at most
// twice the time of the bare DOM parse. DecodeExcludingFree is the decoder's own time
// (parse and field-list walk; the bare parse reuses its parser and frees nothing either);
// Decode adds releasing the decoded document, which its owner pays. DocumentParse,
// WalkOnly and TouchOnly split decoding into its parts (parse; field-list walk; reading
// the tape without building); StringListFloor and DocumentCopyFloor are the least that
// building the names as std::strings, and building and releasing the whole document, cost
// whatever reads them. On a shared machine whose speed drifts, compare figures from
// --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true, which spreads
// each benchmark's repetitions over the whole run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/fields.h"

namespace {

namespace json = corvane::json;

struct Endpoint {
  std::string address;
  int32_t port = 0;
  bool operator==(const Endpoint&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("address", &Endpoint::address), json::F("port", &Endpoint::port)};
  }
};

struct Item {
  std::string name;
  int64_t id = 0;
  uint64_t bytes = 0;
  double score = 0;
  bool enabled = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::optional<std::string> note;
  Endpoint endpoint;
  std::vector<Endpoint> peers;
  bool operator==(const Item&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("name", &Item::name),         F("id", &Item::id),
                      F("bytes", &Item::bytes),       F("score", &Item::score),
                      F("enabled", &Item::enabled),   F("tags", &Item::tags),
                      F("labels", &Item::labels),     F("note", &Item::note, json::kOmitEmpty),
                      F("endpoint", &Item::endpoint), F("peers", &Item::peers, json::kOmitEmpty)};
  }
};

struct BigDoc {
  std::string version;
  std::vector<std::string> names;
  std::vector<Item> items;
  bool operator==(const BigDoc&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("version", &BigDoc::version), F("names", &BigDoc::names),
                      F("items", &BigDoc::items)};
  }
};

BigDoc MakeDoc() {
  BigDoc d;
  d.version = "router-config/v0.1";
  d.names.reserve(200'000);
  for (int i = 0; i < 200'000; ++i) {
    d.names.push_back((i % 7 == 0 ? "wg-peer-" : "host-") + std::to_string(i));
  }
  for (int i = 0; i < 4'000; ++i) {
    Item it;
    it.name = "network-" + std::to_string(i) + (i % 10 == 0 ? " \u00e9t\u00e9 <lan>" : "");
    it.id = int64_t{i} * 1'000'003 - 2'000'000;
    it.bytes = uint64_t{1} << (i % 63);
    it.score = i * 0.37 + 1e-3;
    it.enabled = i % 3 == 0;
    it.tags = {"lan", "zone-" + std::to_string(i % 17), "managed"};
    it.labels = {{"owner", "ops"}, {"site", "site-" + std::to_string(i % 5)}};
    if (i % 4 == 0) it.note = "a longer free-text note about item " + std::to_string(i);
    it.endpoint = {"192.168." + std::to_string(i % 256) + "." + std::to_string(i % 200), 51820};
    for (int p = 0; p < i % 3; ++p) it.peers.push_back({"10.0.0." + std::to_string(p), 443});
    d.items.push_back(std::move(it));
  }
  return d;
}

nlohmann::json ToNlohmann(const BigDoc& d) {
  nlohmann::json items = nlohmann::json::array();
  for (const Item& it : d.items) {
    nlohmann::json peers = nlohmann::json::array();
    for (const Endpoint& p : it.peers) peers.push_back({{"address", p.address}, {"port", p.port}});
    nlohmann::json j = {
        {"name", it.name},
        {"id", it.id},
        {"bytes", it.bytes},
        {"score", it.score},
        {"enabled", it.enabled},
        {"tags", it.tags},
        {"labels", it.labels},
        {"endpoint", {{"address", it.endpoint.address}, {"port", it.endpoint.port}}}};
    if (it.note) j["note"] = *it.note;
    if (!it.peers.empty()) j["peers"] = std::move(peers);
    items.push_back(std::move(j));
  }
  return {{"version", d.version}, {"names", d.names}, {"items", std::move(items)}};
}

const BigDoc& Doc() {
  static const BigDoc doc = MakeDoc();
  return doc;
}

const std::string& Text() {
  static const std::string text = [] {
    std::string t = json::Encode(Doc());
    auto back = json::Decode<BigDoc>(t, json::Mode::kStrict);
    if (!back || !(*back == Doc())) {
      std::fprintf(stderr, "json_bench: the document does not round-trip\n");
      std::abort();
    }
    return t;
  }();
  return text;
}

// The machines this runs on are shared: report the fastest of several runs as well.
void Configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

void BM_EncodeCompact(benchmark::State& state) {
  const BigDoc& doc = Doc();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::Encode(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeCompact)->Apply(Configure);

void BM_EncodeIndent(benchmark::State& state) {
  const BigDoc& doc = Doc();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::Encode(doc, json::Format::kIndent);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeIndent)->Apply(Configure);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json j = ToNlohmann(Doc());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = j.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NlohmannDump)->Apply(Configure);

void BM_Decode(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    auto doc = json::Decode<BigDoc>(text, json::Mode::kStrict);
    if (!doc) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Apply(Configure);

// The same, with the decoded document freed outside the timed region.
void BM_DecodeExcludingFree(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    auto doc = json::Decode<BigDoc>(text, json::Mode::kStrict);
    if (!doc) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc = BigDoc{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeExcludingFree)->Apply(Configure);

// Document::Parse alone: simdjson's parse plus the copy into padded storage.
void BM_DocumentParse(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    auto parsed = json::Document::Parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DocumentParse)->Apply(Configure);

// The field-list walk alone, over a document parsed once.
void BM_WalkOnly(benchmark::State& state) {
  auto parsed = json::Document::Parse(Text());
  for (auto _ : state) {
    json::DecodeContext ctx(json::Mode::kStrict);
    BigDoc doc;
    if (!json::DecodeFrom(parsed->Root(), doc, ctx)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc = BigDoc{};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WalkOnly)->Apply(Configure);

// Touching every string of the parsed document, building nothing.
void BM_TouchOnly(benchmark::State& state) {
  auto parsed = json::Document::Parse(Text());
  for (auto _ : state) {
    size_t n = 0;
    const auto visit = [&](const auto& self, const json::Value& v) -> void {
      switch (v.kind()) {
        case json::Value::Kind::kString:
          n += v.GetString().size();
          break;
        case json::Value::Kind::kArray:
          v.ForEachElement([&](size_t, const json::Value& e) {
            self(self, e);
            return true;
          });
          break;
        case json::Value::Kind::kObject:
          v.ForEachMember([&](std::string_view k, const json::Value& e) {
            n += k.size();
            self(self, e);
            return true;
          });
          break;
        default:
          ++n;
      }
    };
    visit(visit, parsed->Root());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_TouchOnly)->Apply(Configure);

// The names of the document copied from one flat text into a list of std::strings: the
// floor for that part of WalkOnly.
void BM_StringListFloor(benchmark::State& state) {
  std::string flat;
  std::vector<std::pair<size_t, size_t>> spans;
  for (const std::string& name : Doc().names) {
    spans.emplace_back(flat.size(), name.size());
    flat += name;
  }
  for (auto _ : state) {
    std::vector<std::string> names;
    names.reserve(spans.size());
    for (const auto& [at, size] : spans) names.emplace_back(flat.data() + at, size);
    benchmark::DoNotOptimize(names);
    state.PauseTiming();
    names = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StringListFloor)->Apply(Configure);

// Copying the whole decoded document and releasing the copy: what building and freeing
// these records costs at the least, with no text to read. Parse plus this is the floor
// for Decode.
void BM_DocumentCopyFloor(benchmark::State& state) {
  for (auto _ : state) {
    BigDoc copy = Doc();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DocumentCopyFloor)->Apply(Configure);

void BM_SimdjsonDomParse(benchmark::State& state) {
  const simdjson::padded_string padded(Text());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_SimdjsonDomParse)->Apply(Configure);

// The same parse into a separate document, as Document does.
void BM_SimdjsonDomParseIntoDocument(benchmark::State& state) {
  const simdjson::padded_string padded(Text());
  simdjson::dom::parser parser;
  simdjson::dom::document doc;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse_into_document(doc, padded.data(), padded.size(), false).get(root) !=
        simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_SimdjsonDomParseIntoDocument)->Apply(Configure);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Apply(Configure);

}  // namespace

BENCHMARK_MAIN();
