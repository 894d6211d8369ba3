// The cost of one password hash and one verification at the current 310000 iterations:
// what every login and password change pays.
#include <benchmark/benchmark.h>

#include <string>

#include "router/authn/password.h"

namespace corvane {
namespace {

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = authn::HashPassword("correct horse battery staple");
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_VerifyPassword(benchmark::State& state) {
  const std::string hash = *authn::HashPassword("correct horse battery staple");
  for (auto _ : state) {
    auto check = authn::VerifyPassword("correct horse battery staple", hash);
    benchmark::DoNotOptimize(check);
  }
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
