// The configuration road's own costs on the large document (~5 MB compact): secret
// redaction and restoration against one compact encoding, and the plan route in process
// against the service's review alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/json/codec.h"
#include "base/log.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "router/api/config_secrets.h"
#include "router/api/plan_redaction.h"
#include "router/api/secret_restore.h"
#include "router/api/server.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/large_document.h"

namespace {

using namespace corvane;

const config::Config& Document() {
  static const config::Config doc = config::Normalize(testing::LargeDocument());
  return doc;
}

void BM_EncodeCompact(benchmark::State& state) {
  const config::Config& doc = Document();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = config::EncodeCompact(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeCompact)->Unit(benchmark::kMillisecond);

// The handlers redact and restore documents they own (moved in), so the copy made for each
// iteration is left out of the time.
void BM_RedactConfigSecrets(benchmark::State& state) {
  const config::Config& doc = Document();
  for (auto _ : state) {
    state.PauseTiming();
    config::Config owned = doc;
    state.ResumeTiming();
    config::Config redacted = api::RedactConfigSecrets(std::move(owned));
    benchmark::DoNotOptimize(redacted);
  }
}
BENCHMARK(BM_RedactConfigSecrets)->Unit(benchmark::kMillisecond);

void BM_RestoreConfigSecrets(benchmark::State& state) {
  const config::Config& doc = Document();
  const config::Config redacted = api::RedactConfigSecrets(doc);
  for (auto _ : state) {
    state.PauseTiming();
    config::Config owned = redacted;
    state.ResumeTiming();
    config::Config restored = api::RestoreConfigSecrets(std::move(owned), doc);
    benchmark::DoNotOptimize(restored);
  }
}
BENCHMARK(BM_RestoreConfigSecrets)->Unit(benchmark::kMillisecond);

void BM_DecodeStrict(benchmark::State& state) {
  const std::string text = config::EncodeCompact(Document());
  for (auto _ : state) {
    auto decoded = config::DecodeStrict(text);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeStrict)->Unit(benchmark::kMillisecond);

void BM_Normalize(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    config::Config owned = Document();
    state.ResumeTiming();
    config::Config normalized = config::Normalize(std::move(owned));
    benchmark::DoNotOptimize(normalized);
  }
}
BENCHMARK(BM_Normalize)->Unit(benchmark::kMillisecond);

class DropSink final : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

struct Stack {
  Stack() {
    store = std::move(*store::OpenSQLite(base::Context::Background(), ":memory:"));
    svc = service::NewWithRuntime(*store, service::ServiceRuntime{});
    server = std::make_unique<api::Server>(svc.get(), logger, "", "", "");
  }
  DropSink sink;
  base::SystemClock clock;
  base::Logger logger{sink, clock};
  std::unique_ptr<store::SQLiteStore> store;
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<api::Server> server;
};

void BM_CompileConfigReview(benchmark::State& state) {
  Stack stack;
  const config::Config& doc = Document();
  for (auto _ : state) {
    auto review = stack.svc->configuration().CompileConfigReview(base::Context::Background(), doc);
    benchmark::DoNotOptimize(review);
  }
}
BENCHMARK(BM_CompileConfigReview)->Unit(benchmark::kMillisecond)->Iterations(12);

// What the plan route adds to the review: the answer's plan, redacted and encoded.
void BM_RedactAndEncodePlan(benchmark::State& state) {
  Stack stack;
  auto review =
      stack.svc->configuration().CompileConfigReview(base::Context::Background(), Document());
  if (!review) {
    state.SkipWithError("review failed");
    return;
  }
  for (auto _ : state) {
    std::string text = json::Encode(api::RedactPlan(review->plan));
    state.counters["plan_bytes"] = static_cast<double>(text.size());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RedactAndEncodePlan)->Unit(benchmark::kMillisecond);

api::Request PlanRequest(const std::string& body) {
  api::Request req;
  req.method = "POST";
  req.path = req.raw_path = req.target = "/v1/router/config/plan";
  req.host = "127.0.0.1:8088";
  req.remote_addr = "127.0.0.1:40000";
  req.body = body;
  req.has_body = true;
  return req;
}

// The request is built outside the time: a server has the body in hand already.
void BM_PlanRoute(benchmark::State& state) {
  Stack stack;
  const std::string body = config::EncodeCompact(Document());
  for (auto _ : state) {
    state.PauseTiming();
    api::Request req = PlanRequest(body);
    state.ResumeTiming();
    api::Response res;
    stack.server->ServeHTTP(req, res);
    if (res.status != 200) state.SkipWithError("plan route refused the document");
    state.counters["answer_bytes"] = static_cast<double>(res.body.size());
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_PlanRoute)->Unit(benchmark::kMillisecond)->Iterations(12);

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Wall-clock and this thread's CPU time, in milliseconds, and the page faults of one run
// of `f`.
struct Took {
  double wall_ms;
  double cpu_ms;
  double faults;
};

double ThreadFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

double ThreadCPUMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <typename F>
Took Time(F&& f) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const double cpu = ThreadCPUMillis();
  const double faults = ThreadFaults();
  f();
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
          ThreadCPUMillis() - cpu, ThreadFaults() - faults};
}

// The bound itself: the route against the review alone, interleaved on one stack so that
// the machine's load falls on both alike (which side goes first alternates), each side's
// median over the iterations after two rounds of warming up. Each side's time ends once
// what it made is freed: the review's result, and the route's answer. The route's review
// tokens stay in the server as a daemon's do; route_drift compares the last third of the
// route's times with the first. The CPU times (this thread's) wobble less on a loaded
// machine than the wall-clock ones.
void BM_PlanRouteOverReview(benchmark::State& state) {
  Stack stack;
  const config::Config& doc = Document();
  const std::string body = config::EncodeCompact(doc);
  const auto review_alone = [&] {
    return Time([&] {
      auto review =
          stack.svc->configuration().CompileConfigReview(base::Context::Background(), doc);
      if (!review) state.SkipWithError("review failed");
      benchmark::DoNotOptimize(review);
    });
  };
  const auto route = [&] {
    api::Request req = PlanRequest(body);
    return Time([&] {
      api::Response res;
      stack.server->ServeHTTP(req, res);
      if (res.status != 200) state.SkipWithError("plan route refused the document");
      benchmark::DoNotOptimize(res);
    });
  };
  for (int i = 0; i < 2; ++i) {
    (void)review_alone();
    (void)route();
  }
  std::vector<Took> routes;
  std::vector<Took> reviews;
  for (auto _ : state) {
    if (routes.size() % 2 == 0) {
      reviews.push_back(review_alone());
      routes.push_back(route());
    } else {
      routes.push_back(route());
      reviews.push_back(review_alone());
    }
    state.SetIterationTime(routes.back().wall_ms / 1000);
  }
  const auto median = [](const std::vector<Took>& runs, double Took::*field, size_t from,
                         size_t to) {
    std::vector<double> values;
    for (size_t i = from; i < to; ++i) values.push_back(runs[i].*field);
    return Median(std::move(values));
  };
  const size_t n = routes.size();
  const double route_ms = median(routes, &Took::wall_ms, 0, n);
  const double review_ms = median(reviews, &Took::wall_ms, 0, n);
  const double route_cpu_ms = median(routes, &Took::cpu_ms, 0, n);
  const double review_cpu_ms = median(reviews, &Took::cpu_ms, 0, n);
  state.counters["route_ms"] = route_ms;
  state.counters["review_ms"] = review_ms;
  state.counters["ratio"] = route_ms / review_ms;
  state.counters["route_cpu_ms"] = route_cpu_ms;
  state.counters["review_cpu_ms"] = review_cpu_ms;
  state.counters["cpu_ratio"] = route_cpu_ms / review_cpu_ms;
  state.counters["route_faults"] = median(routes, &Took::faults, 0, n);
  state.counters["review_faults"] = median(reviews, &Took::faults, 0, n);
  state.counters["route_drift"] = median(routes, &Took::cpu_ms, n - n / 3, n) /
                                  median(routes, &Took::cpu_ms, 0, n / 3);
}
BENCHMARK(BM_PlanRouteOverReview)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
