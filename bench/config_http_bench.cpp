// The configuration road's own costs on the large document (~5 MB compact): secret
// redaction and restoration against one compact encoding, and the plan route in process
// against the service's review alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/json/codec.h"
#include "router/api/config_secrets.h"
#include "router/api/plan_redaction.h"
#include "router/api/secret_restore.h"
#include "router/api/server.h"
#include "router/config/codec.h"
#include "router/config/normalize.h"
#include "router/service/config/config_apply.h"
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
    auto review = stack.svc->CompileConfigReview(base::Context::Background(), doc);
    benchmark::DoNotOptimize(review);
  }
}
BENCHMARK(BM_CompileConfigReview)->Unit(benchmark::kMillisecond)->Iterations(12);

// What the plan route adds to the review: the answer's plan, redacted and encoded.
void BM_RedactAndEncodePlan(benchmark::State& state) {
  Stack stack;
  auto review = stack.svc->CompileConfigReview(base::Context::Background(), Document());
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

// The bound itself: the route against the review alone, interleaved on one stack so that
// the machine's load falls on both alike (which side goes first alternates), each side's
// median over the iterations after two rounds of warming up. Each side's time ends once
// what it made is freed: the review's result, and the route's answer. The route's review
// tokens stay in the server as a daemon's do; route_drift compares the last third of the
// route's times with the first.
void BM_PlanRouteOverReview(benchmark::State& state) {
  Stack stack;
  const config::Config& doc = Document();
  const std::string body = config::EncodeCompact(doc);
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const auto review_alone = [&] {
    const auto start = Clock::now();
    {
      auto review = stack.svc->CompileConfigReview(base::Context::Background(), doc);
      if (!review) state.SkipWithError("review failed");
      benchmark::DoNotOptimize(review);
    }
    return since(start);
  };
  const auto route = [&] {
    api::Request req = PlanRequest(body);
    const auto start = Clock::now();
    {
      api::Response res;
      stack.server->ServeHTTP(req, res);
      if (res.status != 200) state.SkipWithError("plan route refused the document");
      benchmark::DoNotOptimize(res);
    }
    return since(start);
  };
  for (int i = 0; i < 2; ++i) {
    (void)review_alone();
    (void)route();
  }
  std::vector<double> route_ms;
  std::vector<double> review_ms;
  for (auto _ : state) {
    if (route_ms.size() % 2 == 0) {
      review_ms.push_back(review_alone());
      route_ms.push_back(route());
    } else {
      route_ms.push_back(route());
      review_ms.push_back(review_alone());
    }
    state.SetIterationTime(route_ms.back() / 1000);
  }
  const double route_median = Median(route_ms);
  const double review_median = Median(review_ms);
  state.counters["route_ms"] = route_median;
  state.counters["review_ms"] = review_median;
  state.counters["ratio"] = route_median / review_median;
  const auto third = static_cast<std::ptrdiff_t>(route_ms.size() / 3);
  state.counters["route_drift"] = Median({route_ms.end() - third, route_ms.end()}) /
                                  Median({route_ms.begin(), route_ms.begin() + third});
}
BENCHMARK(BM_PlanRouteOverReview)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
