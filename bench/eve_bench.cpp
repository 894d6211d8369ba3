// Reading intrusion alerts: ListIntrusionAlerts over 32 MiB of EVE alert lines in eight
// hourly files, beside simdjson's bare parse of the same lines read from the same files
// (one reused parser, each line copied to its padded buffer). Compare the two with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "ids/suricata/alerts.h"

namespace corvane {
namespace {

// Writes a set of synthetic alert logs to a temporary directory, then times two readers over them:
// the project's alert reader and a plain simdjson loop. Files() creates the logs on its first call
// and hands the same Logs to both benchmarks and to main, which deletes the directory at the end.
// The line and byte totals gathered while writing serve as the parse check and the throughput
// figure, so the files must not change while the benchmarks run.
constexpr int kFiles = 8;
constexpr size_t kFileBytes = size_t{4} << 20;

// Pads to two digits for values from 0 to 99; AlertLine passes minutes and seconds, which stay
// below 60.
std::string TwoDigits(int64_t n) { return base::Sprintf(n < 10 ? "0%d" : "%d", n); }

// An alert line as Suricata 6 writes it, with the flow and payload members it carries.
std::string AlertLine(int64_t i) {
  // Everything that varies comes from i, so the logs are the same on each run. For i = 75 the time
  // is 10:01:15.100075 and the source 10.0.75.76. The fraction starts at 100000 to keep six digits
  // without padding. The hour is fixed, so minutes and seconds repeat after 3600 lines.
  return base::Sprintf(
      R"({"timestamp":"2024-05-01T10:%s:%s.%d+0200","flow_id":%d,"in_iface":"lan0",)"
      R"("event_type":"alert","src_ip":"10.0.%d.%d","src_port":%d,"dest_ip":"192.0.2.%d",)"
      R"("dest_port":443,"proto":"TCP","pkt_src":"wire/pcap","community_id":"1:abcdEFGHijklMNOPqrstUVWX%d=",)"
      R"("alert":{"action":"allowed","gid":1,"signature_id":%d,"rev":7,)"
      R"("signature":"ET POLICY Possible outbound connection number %d","category":"Potential Corporate Privacy Violation",)"
      R"("severity":2,"metadata":{"created_at":["2010_07_30"],"updated_at":["2019_07_26"]}},)"
      R"("app_proto":"tls","direction":"to_server","flow":{"pkts_toserver":%d,"pkts_toclient":%d,)"
      R"("bytes_toserver":%d,"bytes_toclient":%d,"start":"2024-05-01T09:59:58.000000+0200","src_ip":"10.0.1.2",)"
      R"("dest_ip":"192.0.2.9","src_port":51234,"dest_port":443},"tls":{"sni":"www.example.test","version":"TLS 1.3"}})",
      TwoDigits(i / 60 % 60), TwoDigits(i % 60), 100000 + i % 900000, 1000000000000 + i, i % 256,
      i % 250 + 1, 1024 + i % 60000, i % 250 + 1, i, 2000000 + i % 5000, i, i % 90 + 1, i % 70 + 1,
      i * 3 % 100000, i * 7 % 100000);
}

struct Logs {
  std::filesystem::path dir;
  std::string pattern;
  std::vector<std::string> paths;
  size_t bytes = 0;
  size_t lines = 0;
};

const Logs& Files() {
  // A function-local static runs the lambda once, on the first call, so whichever benchmark runs
  // first writes the files, before its timed loop begins.
  static const Logs logs = [] {
    Logs out;
    out.dir =
        std::filesystem::temp_directory_path() / base::Sprintf("corvane-eve-bench-%d", ::getpid());
    std::filesystem::create_directories(out.dir);
    out.pattern = (out.dir / "eve-*.json").string();
    // The counter runs on across files, so no two lines share a flow_id.
    int64_t n = 0;
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = (out.dir / base::Sprintf("eve-20240501%d.json", 10 + f)).string();
      std::string text;
      // Stops at the first whole line that reaches 4 MiB, so each file is slightly larger than
      // kFileBytes and ends in a newline.
      while (text.size() < kFileBytes) {
        text += AlertLine(n++);
        text += '\n';
        ++out.lines;
      }
      // The temporary stream closes the file at the end of this statement. That has to come before
      // the timestamps are set, since a later flush would move the modification time again.
      std::ofstream(path, std::ios::binary) << text;
      // Access and modification times are set one hour apart, in the same order as the hours in
      // the file names, although the files are written moments apart.
      const timespec times[2] = {{.tv_sec = 1714550000 + f * 3600, .tv_nsec = 0},
                                 {.tv_sec = 1714550000 + f * 3600, .tv_nsec = 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      out.paths.push_back(path);
      out.bytes += text.size();
    }
    return out;
  }();
  return logs;
}

void BM_ListIntrusionAlerts(benchmark::State& state) {
  const Logs& logs = Files();
  suricata::FileAlertReader reader(logs.pattern);
  const base::Context ctx = base::Context::Background().WithCancel();
  for (auto _ : state) {
    auto alerts = reader.ListIntrusionAlerts(ctx, 100);
    // The files hold far more than 100 alerts, so a list of any other length counts as a failure.
    if (!alerts || alerts->size() != 100) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(alerts);
  }
  // Charges every iteration with the bytes of all the files, as the simdjson benchmark does, so
  // the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * logs.bytes));
}
BENCHMARK(BM_ListIntrusionAlerts)->Unit(benchmark::kMillisecond);

// Every line of the same files read and parsed by simdjson, nothing else.
void BM_SimdjsonParseLines(benchmark::State& state) {
  const Logs& logs = Files();
  simdjson::dom::parser parser;
  // Twice the nominal size leaves room for the line by which a file overshoots kFileBytes, and
  // keeps the read length above zero until end of file.
  std::vector<char> buffer(kFileBytes * 2);
  for (auto _ : state) {
    size_t parsed = 0;
    for (const std::string& path : logs.paths) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      size_t filled = 0;
      while (true) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        // End of file and a read error both end the loop. A file that could not be opened or read
        // adds too few lines, which the count check after the loop reports.
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
      }
      ::close(fd);
      const char* at = buffer.data();
      const char* end = at + filled;
      while (at < end) {
        const char* lf =
            static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        // Text after the last newline would still be parsed as a line.
        if (lf == nullptr) lf = end;
        simdjson::dom::element doc;
        // The parser is reused, so each document is valid only until the next parse; only success
        // is counted here.
        if (parser.parse(at, static_cast<size_t>(lf - at)).get(doc) == simdjson::SUCCESS) ++parsed;
        at = lf + 1;
      }
    }
    if (parsed != logs.lines) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * logs.bytes));
}
BENCHMARK(BM_SimdjsonParseLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The error_code overload reports a failed removal without throwing, so cleanup cannot change
  // the exit status.
  std::error_code ec;
  std::filesystem::remove_all(corvane::Files().dir, ec);
  return 0;
}
