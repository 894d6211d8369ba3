// The service's text sanitiser against the read it accompanies: 10,000 audit summaries of
// 512 code points each (a quarter holding secret-looking pairs) sanitised, beside 10,000
// audit records of the same summaries read from the store, as an audit listing does.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "router/service/audit/summaries.h"
#include "router/store/sqlite_store.h"

namespace corvane {
namespace {

constexpr int kRecords = 10000;
constexpr size_t kRunes = 512;
const base::Context kCtx = base::Context::Background();

// Words of audit texts: interface, address and step names, a separator, and two words of
// several bytes a character, as operators' reasons hold them.
constexpr std::array<std::string_view, 16> kWords = {
    "config",       "apply", "failed",  "network", "eth0.10",     "rollback",
    "snapshot",     "vlan",  "lan:",    "timeout", "r\u00e9seau", "192.0.2.1",
    "\u6771\u4eac", "step",  "dnsmasq", "restart"};

// Deterministic summary `i`: words until 512 code points, cut there; every fourth holds
// two secret-looking pairs, and every eighth a line break and a tab.
std::string Summary(int i) {
  uint32_t seed = 2166136261u ^ static_cast<uint32_t>(i);
  std::string text = "config commit failed after network apply: ";
  if (i % 4 == 0) text += "dial store: token: t0k" + std::to_string(i) + ", ";
  if (i % 8 == 0) text += "exit status 1\n\tstderr ";
  size_t runes = base::CountRunes(text);
  while (runes < kRunes + 32) {
    seed = seed * 1664525u + 1013904223u;
    const std::string_view word = kWords[(seed >> 16) % kWords.size()];
    text.append(word).push_back(' ');
    runes += base::CountRunes(word) + 1;
    if (i % 4 == 0 && runes > 300 && text.find("password") == std::string::npos) {
      const std::string pair = "password=hunter" + std::to_string(i) + "; ";
      text += pair;
      runes += pair.size();
    }
  }
  return base::TruncateRunes(text, kRunes);
}

std::vector<std::string> Summaries() {
  std::vector<std::string> out;
  out.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) out.push_back(Summary(i));
  return out;
}

[[gnu::noinline]] size_t SanitiseAll(const std::vector<std::string>& summaries) {
  size_t bytes = 0;
  for (const std::string& s : summaries) bytes += service::NormalizeMutationReason(s).size();
  return bytes;
}

void BM_SanitiseSummaries(benchmark::State& state) {
  const std::vector<std::string> summaries = Summaries();
  for (auto _ : state) benchmark::DoNotOptimize(SanitiseAll(summaries));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SanitiseSummaries)->Unit(benchmark::kMillisecond);

// A store in its own private directory holding the 10,000 records, written in one
// transaction through a second plain connection; removed afterwards.
class AuditStore {
 public:
  AuditStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const std::string path = dir_ + "/router.db";
    store_ = std::move(*store::OpenSQLite(kCtx, path));
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO audit_log (created_at, actor, action, summary) VALUES "
                       "(?, 'admin', 'config.apply.failed', ?)",
                       -1, &stmt, nullptr);
    for (const std::string& summary : Summaries()) {
      const std::string clean = service::NormalizeMutationReason(summary);
      sqlite3_bind_text(stmt, 1, "2026-01-31T12:00:05.123456789Z", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, clean.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  ~AuditStore() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  store::SQLiteStore& store() { return *store_; }

 private:
  std::string dir_;
  std::unique_ptr<store::SQLiteStore> store_;
};

[[gnu::noinline]] size_t ListOnce(store::SQLiteStore& s) {
  auto records = s.ListAudit(kCtx, kRecords);
  return records ? records->size() : 0;
}

void BM_ListAuditRecords(benchmark::State& state) {
  AuditStore s;
  if (ListOnce(s.store()) != kRecords) state.SkipWithError("store does not hold the records");
  for (auto _ : state) benchmark::DoNotOptimize(ListOnce(s.store()));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ListAuditRecords)->Unit(benchmark::kMillisecond);

double ThreadCPUMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The bound itself: sanitising and listing alternately in one run, so that the machine's
// load falls on both alike; each side's median of this thread's CPU time.
void BM_SanitiseOverList(benchmark::State& state) {
  const std::vector<std::string> summaries = Summaries();
  AuditStore s;
  if (ListOnce(s.store()) != kRecords) state.SkipWithError("store does not hold the records");
  const auto timed = [](auto&& f) {
    const double start = ThreadCPUMillis();
    benchmark::DoNotOptimize(f());
    return ThreadCPUMillis() - start;
  };
  std::vector<double> sanitise;
  std::vector<double> list;
  for (auto _ : state) {
    const bool sanitise_first = sanitise.size() % 2 == 0;
    if (sanitise_first) sanitise.push_back(timed([&] { return SanitiseAll(summaries); }));
    list.push_back(timed([&] { return ListOnce(s.store()); }));
    if (!sanitise_first) sanitise.push_back(timed([&] { return SanitiseAll(summaries); }));
  }
  state.counters["sanitise_ms"] = Median(sanitise);
  state.counters["list_ms"] = Median(list);
  state.counters["ratio"] = Median(sanitise) / Median(list);
}
BENCHMARK(BM_SanitiseOverList)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
