// GET /v1/router/health through the whole API (server, gate, service, in-memory store) over
// 8 keep-alive connections, alone and with 500 more idle keep-alive connections open.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "router/api/http_server.h"
#include "router/api/server.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/http_client.h"

namespace {

using namespace corvane;

class DropSink final : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

struct Stack {
  Stack() {
    store = std::move(*store::OpenSQLite(base::Context::Background(), ":memory:"));
    svc = service::NewWithRuntime(*store, service::ServiceRuntime{});
    server = std::make_unique<api::Server>(svc.get(), logger, "", "", "");
    api::HttpServerSettings settings;
    settings.address = "127.0.0.1:0";
    http = std::make_unique<api::HttpServer>(
        settings, [this](api::Request& req, api::Response& res) { server->ServeHTTP(req, res); });
    (void)http->Listen();
    serving = std::thread([this] { (void)http->Serve(); });
  }
  ~Stack() {
    http->Close();
    serving.join();
  }
  DropSink sink;
  base::SystemClock clock;
  base::Logger logger{sink, clock};
  std::unique_ptr<store::SQLiteStore> store;
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<api::HttpServer> http;
  std::thread serving;
};

Stack& SharedStack() {
  static Stack stack;
  return stack;
}

constexpr std::string_view kRequest = "GET /v1/router/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Idle keep-alive connections, each having served one request.
std::vector<std::unique_ptr<testing::RawClient>> idle_clients;

void BM_Health(benchmark::State& state) {
  Stack& stack = SharedStack();
  const size_t idle = static_cast<size_t>(state.range(0));
  if (state.thread_index() == 0) {
    while (idle_clients.size() < idle) {
      auto c = std::make_unique<testing::RawClient>(stack.http->LocalAddress());
      c->Send(kRequest);
      (void)c->Read();
      idle_clients.push_back(std::move(c));
    }
    while (idle_clients.size() > idle) idle_clients.pop_back();
  }
  testing::RawClient client(stack.http->LocalAddress());
  for (auto _ : state) {
    client.Send(kRequest);
    auto res = client.Read();
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Health)->Arg(0)->Arg(500)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
