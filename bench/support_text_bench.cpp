// Masking a 1 MiB command output through the support bundle's five rules, which must stay
// well under 100 ms: each pattern is compiled once, and each rule is one pass over the text.
// Three texts: plain process and journal lines, the same with a secret on every 40th line,
// and one whose every line holds a secret (the most rewriting).
#include <benchmark/benchmark.h>

#include <string>

#include "router/maintenance/support_text.h"

namespace corvane {
namespace {

constexpr size_t kSize = size_t{1} << 20;

std::string Text(int secret_every) {
  const std::string plain[] = {
      "  1234   1 root     Ssl  dnsmasq         /usr/sbin/dnsmasq --conf-file=/run/vantel-router/"
      "dnsmasq/vantel.conf --keep-in-foreground\n",
      "2026-03-14T09:15:02+0000 router corvane[812]: time=2026-03-14T09:15:02.512Z level=INFO "
      "msg=\"http request\" method=GET path=/v1/router/health status=200\n",
      "3: eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT "
      "group default qlen 1000\n",
  };
  const std::string secret[] = {
      "  812   1 root     Ssl  corvane         /usr/bin/corvane -listen 127.0.0.1:8088 "
      "-auth-password hunter2-hunter2\n",
      "curl -H 'Authorization: Bearer vrt_0123456789abcdef' "
      "https://feed:pw123@lists.example.net/x\n",
      "{\"access_token\": \"eyJhbGciOiJIUzI1NiJ9.e30.x\", \"password\": \"s3cr3t\", \"id\": 7}\n",
  };
  std::string out;
  out.reserve(kSize + 256);
  for (int line = 0; out.size() < kSize; ++line) {
    if (secret_every > 0 && line % secret_every == 0) {
      out += secret[line % 3];
    } else {
      out += plain[line % 3];
    }
  }
  out.resize(kSize);
  return out;
}

void BM_RedactSupportText(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)));
  (void)maintenance::RedactSupportText(text);  // the patterns are compiled here, once
  for (auto _ : state) {
    std::string masked = maintenance::RedactSupportText(text);
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactSupportText)->Arg(0)->Arg(40)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
