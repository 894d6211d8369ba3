// Reading the DNS query log: ParseQueryLog (through FileQueryLogReader) of a 100 MiB log
// read whole, beside a plain scan of the same file's lines with the same line reader.
// Compare the two with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "base/lines.h"
#include "dhcpdns/dnsmasq/query_log.h"

namespace corvane {
namespace {

// A floor rather than an exact size: generation stops after the first serial that brings the text
// to 104,857,600 bytes or more, so throughput is computed from the measured Log::bytes.
constexpr size_t kLogBytes = size_t{100} << 20;

struct Log {
  std::filesystem::path dir;
  std::string path;
  size_t bytes = 0;
  size_t lines = 0;
};

// What "log-queries=extra" writes for a busy LAN: a query, its forward and its reply, and now
// and then a cached answer, with the stamp advancing a second every 40 queries.
const Log& File() {
  // The static local is built once per process, on the first call. Both benchmarks call File()
  // before their timed loops, so generating and writing the log is not part of any measurement,
  // and both read the same file.
  static const Log log = [] {
    Log out;
    out.dir = std::filesystem::temp_directory_path() /
              base::Sprintf("corvane-query-log-bench-%d", ::getpid());
    std::filesystem::create_directories(out.dir);
    out.path = (out.dir / "vantel-dnsmasq.log").string();
    std::string text;
    // The loop tests the size only between serials, so the text can pass the limit by one serial's
    // two or three lines; the extra 4096 bytes hold those without a reallocation.
    text.reserve(kLogBytes + 4096);
    for (int64_t serial = 1; text.size() < kLogBytes; ++serial) {
      const int64_t second = serial / 40;
      // Adding 10 keeps every field at two digits without padding in the format: days run 10 to
      // 27, hours 10 to 23, minutes and seconds 10 to 59. Serial 4000 gives second 100, hence "Dec
      // 10 10:11:10".
      const std::string stamp =
          base::Sprintf("Dec %d %d:%d:%d dnsmasq[812]: ", 10 + second / 86400 % 18,
                        10 + second / 3600 % 14, 10 + second / 60 % 50, 10 + second % 50);
      const std::string who = base::Sprintf("%d 10.77.%d.%d/%d", serial, serial % 4,
                                            10 + serial % 200, 30000 + serial % 30000);
      const std::string name = base::Sprintf("host%d.example%d.test", serial % 997, serial % 13);
      const std::string client = base::Sprintf("10.77.%d.%d", serial % 4, 10 + serial % 200);
      text += stamp + who + " query[A] " + name + " from " + client + "\n";
      ++out.lines;
      // Every fifth serial is answered from the cache and skips the forward and reply, so five
      // serials write 4 * 3 + 2 = 14 lines.
      if (serial % 5 == 0) {
        text += stamp + who + " cached " + name + " is 198.51.100." + std::to_string(serial % 250) +
                "\n";
        ++out.lines;
        continue;
      }
      text += stamp + who + " forwarded " + name + " to 192.0.2.2\n";
      text +=
          stamp + who + " reply " + name + " is 203.0.113." + std::to_string(serial % 250) + "\n";
      out.lines += 2;
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a benchmark opens it.
    std::ofstream(out.path, std::ios::binary) << text;
    out.bytes = text.size();
    return out;
  }();
  return log;
}

void BM_ParseQueryLogWhole(benchmark::State& state) {
  const Log& log = File();
  dnsmasq::FileQueryLogReader reader(log.path, -1);
  const base::Context ctx = base::Context::Background().WithCancel();
  for (auto _ : state) {
    auto entries = reader.ListQueries(ctx, 500);
    // The log holds far more than 500 queries, so a shorter list means the read or the parse went
    // wrong.
    if (!entries || entries->size() != 500) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
}
BENCHMARK(BM_ParseQueryLogWhole)->Unit(benchmark::kMillisecond);

void BM_PlainLineScan(benchmark::State& state) {
  const Log& log = File();
  for (auto _ : state) {
    // Opened anew in each iteration so that the scan starts at the beginning of the file.
    auto file = base::File::Open(log.path, O_RDONLY);
    if (!file) {
      state.SkipWithError("open failed");
      break;
    }
    base::LineScanner lines(*file, size_t{64} << 10, 4095);
    size_t count = 0;
    while (true) {
      auto line = lines.Next();
      // A read error and the end of the file both leave the loop; the comparison with log.lines
      // below tells them apart, since an early stop leaves the count short.
      if (!line || !*line) break;
      ++count;
    }
    if (count != log.lines) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
}
BENCHMARK(BM_PlainLineScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

// Written out instead of BENCHMARK_MAIN() so that the log's directory can be removed after the
// last run. The error_code overload keeps a failed removal from throwing, and the result is
// ignored.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(corvane::File().dir, ec);
  return 0;
}
