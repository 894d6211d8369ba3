// The host terminal's output buffer: 100 MiB of shell output pushed through one session's
// bounded buffer in terminal-sized reads, against copying the same bytes into fresh
// strings (the floor any buffer that keeps the data must pay).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "host/terminal/detail/output_buffer.h"

namespace {

constexpr size_t kTotal = 100u << 20;
constexpr size_t kPiece = 4096;

const std::string& Piece() {
  static const std::string piece(kPiece, 'o');
  return piece;
}

void BM_BufferAppend100MiB(benchmark::State& state) {
  for (auto _ : state) {
    corvane::terminal::detail::OutputBuffer buf;
    for (size_t done = 0; done < kTotal; done += kPiece) {
      buf.Append("pty", Piece(), corvane::base::Time());
    }
    benchmark::DoNotOptimize(buf.LastSeq());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BufferAppend100MiB)->Unit(benchmark::kMillisecond);

void BM_CopyFloor100MiB(benchmark::State& state) {
  for (auto _ : state) {
    for (size_t done = 0; done < kTotal; done += kPiece) {
      std::string copy(Piece());
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_CopyFloor100MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
