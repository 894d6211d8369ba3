// The preparation of a configuration whose one dynamic alias names a 100,000-entry address
// table served over HTTP on loopback, against splitting that table into its entries alone
// (reputation::ParseListEntries): the preparation (download, parse, canonical order, the
// prepared document) is meant to cost at most three times the split.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/netaddr/ip.h"
#include "config/default.h"
#include "router/apply/executor.h"
#include "router/service/config/configuration.h"
#include "router/service/config/prepare.h"
#include "router/service/core/seams.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "security/reputation/reputation.h"

namespace corvane::service {

// The preparation is the service's own step; the apply road's tests reach it through a peer
// of this name, and so does this benchmark.
class ConfigApplyTestPeer {
 public:
  explicit ConfigApplyTestPeer(Service& service) : s_(service) {}
  [[nodiscard]] ConfigPreparation Prepare(const base::Context& ctx, const config::Config& cfg) {
    return s_.configuration().PrepareConfigForValidation(ctx, cfg, InputForm::kAsGiven);
  }

 private:
  Service& s_;
};

}  // namespace corvane::service

namespace corvane {
namespace {

// 100,000 addresses of 10.0.0.0/8 in a scrambled order, one a line, every tenth with a
// comment.
std::string Table() {
  std::string text;
  for (uint32_t i = 0; i < 100000; ++i) {
    const uint32_t v = (i * 2654435761U) & 0xffffffU;
    char line[48];
    std::snprintf(line, sizeof line, "10.%u.%u.%u%s\n", v >> 16, (v >> 8) & 255, v & 255,
                  i % 10 == 0 ? " # seen" : "");
    text += line;
  }
  return text;
}

// Answers every connection on 127.0.0.1 with `body`, until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  void Serve() {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    while (!stop_) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = head + body_;
      size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t n = ::write(conn, reply.data() + sent, reply.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(conn);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SplitTable(benchmark::State& state) {
  const std::string text = Table();
  size_t entries = 0;
  for (auto _ : state) {
    auto listed = reputation::ParseListEntries(text);
    entries = listed.size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_PrepareAliasTable(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("corvane-aliases-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  auto store = store::OpenSQLite(base::Context::Background(), dir + "/router.db");
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  LoopbackServer server(Table());
  base::SystemClock clock;
  base::StdoutLogSink sink;
  const base::Logger logger(sink, clock);
  apply::Executor executor = apply::Executor::DryRun(logger, clock);
  service::ServiceRuntime runtime;
  runtime.executor = &executor;
  std::unique_ptr<service::Service> svc = service::NewWithRuntimeAndSeams(
      **store, std::move(runtime),
      service::ServiceSeams{.now = {},
                            .planner = {},
                            .verify_password = {},
                            .feed_test_addresses = {*netaddr::ParseAddr("127.0.0.1")}});
  config::Config cfg = config::Default();
  config::AddressAlias alias;
  alias.id = "blocklist";
  alias.url_tables = {
      {.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/table.txt", .path = ""}};
  cfg.firewall.aliases.addresses = {alias};
  service::ConfigApplyTestPeer peer(*svc);
  size_t values = 0;
  for (auto _ : state) {
    service::ConfigPreparation prepared = peer.Prepare(base::Context::Background(), cfg);
    values = prepared.config.firewall.aliases.addresses[0].resolved_values.size();
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["values"] = static_cast<double>(values);
  svc.reset();
  (void)(*store)->Close();
  std::filesystem::remove_all(dir);
}

// Interleaved, in thread CPU time (the loopback server's thread is not counted), so that
// the two compare under the same load.
BENCHMARK(BM_SplitTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareAliasTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareAliasTable)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
