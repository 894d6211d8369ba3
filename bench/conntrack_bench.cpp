// The connection-tracking reader over a 5,000-line kernel table, against the floor of
// reading the same file and splitting each line into fields.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text.h"
#include "network/conntrack/conntrack.h"

namespace {

const std::string& TablePath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/corvane-ct-bench-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    std::ofstream out(tmpl);
    for (int i = 0; i < 5000; ++i) {
      out << "ipv4     2 tcp      6 " << 100 + i % 300 << " ESTABLISHED src=10.0." << i / 250 << "."
          << i % 250 << " dst=198.51.100." << i % 200 << " sport=" << 20000 + i
          << " dport=443 packets=" << i << " bytes=" << i * 80 << " src=198.51.100." << i % 200
          << " dst=203.0.113.5 sport=443 dport=" << 20000 + i << " packets=" << i
          << " bytes=" << i * 1400 << " [ASSURED] mark=0 zone=0 use=2\n";
    }
    return std::string(tmpl);
  }();
  return path;
}

void BM_ListReport5000(benchmark::State& state) {
  corvane::conntrack::OSReader reader;
  reader.paths = {TablePath()};
  reader.count_path = "/nonexistent";
  reader.max_path = "/nonexistent";
  const auto ctx = corvane::base::Context::Background();
  for (auto _ : state) {
    auto report = reader.ListReport(ctx, 5000);
    benchmark::DoNotOptimize(report->entries.size());
  }
}
BENCHMARK(BM_ListReport5000)->Unit(benchmark::kMillisecond);

void BM_ReadAndSplitFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(TablePath());
    std::string line;
    size_t fields = 0;
    while (std::getline(in, line)) fields += corvane::base::Fields(line).size();
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(BM_ReadAndSplitFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
