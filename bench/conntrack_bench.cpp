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

// The table written once into a temporary file, removed when the binary exits.
class TableFile {
 public:
  // mkstemp replaces the X's in place, so the template must be a writable array, and it creates
  // the file under a unique name. Its descriptor is closed at once because the stream opens the
  // file again by path; the stream's destructor flushes the rows before the constructor returns.
  TableFile() {
    char tmpl[] = "/tmp/corvane-ct-bench-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
    std::ofstream out(path_);
    for (int i = 0; i < 5000; ++i) {
      // The source port 20000 + i differs on every row, up to 24999, so each row is a connection
      // of its own. The second src/dst pair is the reply direction.
      out << "ipv4     2 tcp      6 " << 100 + i % 300 << " ESTABLISHED src=10.0." << i / 250 << "."
          << i % 250 << " dst=198.51.100." << i % 200 << " sport=" << 20000 + i
          << " dport=443 packets=" << i << " bytes=" << i * 80 << " src=198.51.100." << i % 200
          << " dst=203.0.113.5 sport=443 dport=" << 20000 + i << " packets=" << i
          << " bytes=" << i * 1400 << " [ASSURED] mark=0 zone=0 use=2\n";
    }
  }
  ~TableFile() { std::remove(path_.c_str()); }
  // A copy's destructor would remove the file while the original still names it.
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& TablePath() {
  static const TableFile table;
  return table.path();
}

void BM_ListReport5000(benchmark::State& state) {
  corvane::conntrack::OSReader reader;
  // Reads the generated table alone; the two nonexistent paths below keep this machine's own
  // connection count and limit out of the report.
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

// Opens and reads the file anew in each iteration. The sum of the field counts gives the splitting
// a result that the compiler has to keep.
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
