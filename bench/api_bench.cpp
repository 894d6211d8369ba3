// GET /v1/router/health through the whole API (server, gate, service, in-memory store with
// a stored configuration) over 8 keep-alive connections, alone, with 500 more idle
// keep-alive connections open and with 5,000 static leases stored; and
// the same route with authentication on, by bootstrap Basic credentials and by a cookie
// session (answered from the session verified last while the store saw no write).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "config/config.h"
#include "config/default.h"
#include "host/crypto/crypto.h"
#include "router/api/auth.h"
#include "router/api/http_server.h"
#include "router/api/server.h"
#include "router/service/accounts/accounts.h"
#include "router/service/service.h"
#include "router/store/records.h"
#include "router/store/sqlite_store.h"
#include "testing/http_client.h"

namespace {

using namespace corvane;

// The server needs a logger, but writing its lines out would add their cost to every request
// measured.
class DropSink final : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

// Two lower-case hex digits of a byte.
std::string Hex2(int byte) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  return {kDigits[(byte >> 4) & 0xf], kDigits[byte & 0xf]};
}

// What the daemon always has stored: the default configuration, plus `leases` static
// leases over LAN networks of 250 leases each.
config::Config StoredConfig(int leases) {
  // With 5,000 leases the loop adds lan0 to lan19; with 0 it adds none and the default
  // configuration is stored as it is. n is used as an address octet and as one MAC byte, so it has
  // to stay below 256, which allows up to 64,000 leases.
  config::Config c = config::Default();
  for (int n = 0; n * 250 < leases; ++n) {
    config::NetworkConfig net;
    net.id = base::Sprintf("lan%d", n);
    net.interface.name = base::Sprintf("eth%d", n + 2);
    net.interface.role = "lan";
    net.interface.mode = "static";
    net.interface.address = base::Sprintf("10.20.%d.1/24", n);
    net.cidr = base::Sprintf("10.20.%d.0/24", n);
    net.dhcp.enabled = true;
    // The pool starts just above the static leases: l + 2 runs from .2 to .251, and .1 is the
    // interface's own address.
    net.dhcp.range_start = base::Sprintf("10.20.%d.252", n);
    net.dhcp.range_end = base::Sprintf("10.20.%d.254", n);
    // The second condition cuts the last network short when the count is no multiple of 250: 600
    // leases give 250, 250 and 100.
    for (int l = 0; l < 250 && n * 250 + l < leases; ++l) {
      config::StaticLease lease;
      lease.id = base::Sprintf("lease-%d-%d", n, l);
      lease.mac = "02:00:00:00:" + Hex2(n) + ":" + Hex2(l);
      lease.ip = base::Sprintf("10.20.%d.%d", n, l + 2);
      lease.hostname = base::Sprintf("host-%d-%d", n, l);
      net.dhcp.static_leases.push_back(std::move(lease));
    }
    c.networks.push_back(std::move(net));
  }
  return c;
}

// A whole router API in one object. Members are declared in the order they depend on one another:
// the logger is built from sink and clock, and destruction runs backwards, so the HTTP server goes
// before the API server it calls, then the service, then the store. The handler captures `this`,
// so a Stack must stay where it was constructed.
struct Stack {
  explicit Stack(std::string_view user = "", std::string_view pass = "", int leases = 0) {
    // An in-memory SQLite database belongs to the connection that opened it, so the stacks alive
    // in this process share no data.
    store = std::move(*store::OpenSQLite(base::Context::Background(), ":memory:"));
    if (auto stored = store->InitializeConfig(base::Context::Background(), StoredConfig(leases),
                                              {"bench", "config.init", ""});
        !stored) {
      std::fprintf(stderr, "store the configuration: %.300s\n", stored.error().Text().c_str());
      std::abort();
    }
    svc = service::NewWithRuntime(*store, service::ServiceRuntime{});
    server = std::make_unique<api::Server>(svc.get(), logger, "", user, pass);
    api::HttpServerSettings settings;
    // Port 0 lets the kernel choose a free port, since several stacks listen at the same time;
    // clients ask LocalAddress() for the one chosen.
    settings.address = "127.0.0.1:0";
    http = std::make_unique<api::HttpServer>(
        settings, [this](api::Request& req, api::Response& res) { server->ServeHTTP(req, res); });
    (void)http->Listen();
    // Serve occupies its thread until Close. Listen has already run on the constructing thread, so
    // callers need not wait for this thread before they connect.
    serving = std::thread([this] { (void)http->Serve(); });
  }
  ~Stack() {
    // Close has to come first: it makes Serve return, and join would otherwise wait forever. The
    // join cannot be left out either, because destroying a joinable std::thread terminates the
    // program.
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
  // The language has a local static initialised once even when all eight benchmark threads arrive
  // together; the others wait until the stack is up.
  static Stack stack;
  return stack;
}

constexpr std::string_view kRequest = "GET /v1/router/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Idle keep-alive connections, each having served one request.
std::vector<std::unique_ptr<testing::RawClient>> idle_clients;

// Sends `request` on one keep-alive connection per thread, each answer expected 200.
void RunRequests(benchmark::State& state, const Stack& stack, std::string_view request) {
  // Connected before the loop, so the measured time holds requests only and not the connection's
  // setup.
  testing::RawClient client(stack.http->LocalAddress());
  for (auto _ : state) {
    client.Send(request);
    auto res = client.Read();
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  // Each thread reports its own iterations; the library adds them up and divides by the elapsed
  // time, which gives the throughput of all connections together.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Health(benchmark::State& state) {
  Stack& stack = SharedStack();
  const size_t idle = static_cast<size_t>(state.range(0));
  // The vector has no lock, so one thread alone changes it. The library holds every thread at the
  // start of its timed loop until all have arrived, so the idle connections are in place before
  // the first measured request. Connections left from an earlier call are reused or trimmed to the
  // count wanted.
  if (state.thread_index() == 0) {
    while (idle_clients.size() < idle) {
      auto c = std::make_unique<testing::RawClient>(stack.http->LocalAddress());
      // Waiting for an answer makes sure that the server has accepted the connection, not merely
      // that the kernel has queued it.
      c->Send(kRequest);
      (void)c->Read();
      idle_clients.push_back(std::move(c));
    }
    while (idle_clients.size() > idle) idle_clients.pop_back();
  }
  RunRequests(state, stack, kRequest);
}
BENCHMARK(BM_Health)->Arg(0)->Arg(500)->Threads(8)->UseRealTime()->MinTime(3);

// Health with a stored configuration of 0 and of 5,000 static leases: its cost must not
// grow with the configuration.
void BM_HealthLeases(benchmark::State& state) {
  // Both stacks are built on the first call, whichever argument it has, so both variants run with
  // the same two servers alive.
  static Stack with_default;
  static Stack with_leases("", "", 5000);
  RunRequests(state, state.range(0) == 0 ? with_default : with_leases, kRequest);
}
BENCHMARK(BM_HealthLeases)->Arg(0)->Arg(5000)->Threads(8)->UseRealTime()->MinTime(2);

constexpr std::string_view kBootstrapUser = "admin";
constexpr std::string_view kBootstrapPassword = "bench bootstrap password";

// Authentication on; a bootstrap session stored as a login stores it.
struct AuthStack {
  // The session is written straight to the store, without a login request. The plain token stays
  // in cookie_token for the Cookie header; the record gets only the id and hash derived from it.
  AuthStack() : stack(kBootstrapUser, kBootstrapPassword) {
    cookie_token = *api::NewAuthSessionToken();
    const base::Time now = base::Time::Now();
    api::AuthSession session;
    session.id = api::AuthSessionID(cookie_token);
    session.token_hash = api::AuthSessionTokenHash(cookie_token);
    session.username = kBootstrapUser;
    session.role = api::kRoleAdministrator;
    session.source = api::kSourceBootstrap;
    // The digest takes in the session's id, so the id must be set before this line.
    session.password_hash_digest = *api::BootstrapPasswordDigest(kBootstrapPassword, session.id);
    session.write_intent_hash = api::AuthWriteIntentTokenHash(*api::NewAuthSessionToken());
    session.created_at = now;
    session.expires_at = now.Add(api::kAuthSessionLifetime);
    (void)stack.svc->accounts().UpsertAuthSession(base::Context::Background(),
                                                  api::AuthSessionRecordFromSession(session, now));
  }
  Stack stack;
  std::string cookie_token;
};

AuthStack& SharedAuthStack() {
  static AuthStack stack;
  return stack;
}

void BM_HealthBasic(benchmark::State& state) {
  const std::string credentials =
      std::string(kBootstrapUser) + ":" + std::string(kBootstrapPassword);
  // The request is a temporary that lives until RunRequests returns, which the string_view
  // parameter relies on. It is assembled once, outside the measured loop.
  RunRequests(state, SharedAuthStack().stack,
              "GET /v1/router/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                  crypto::Base64Encode(credentials, crypto::Base64Form::kStandardPadded) +
                  "\r\n\r\n");
}
BENCHMARK(BM_HealthBasic)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2);

void BM_HealthCookieSession(benchmark::State& state) {
  RunRequests(
      state, SharedAuthStack().stack,
      "GET /v1/router/health HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vantel_router_session=" +
          SharedAuthStack().cookie_token + "\r\n\r\n");
}
BENCHMARK(BM_HealthCookieSession)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2);

// The same two requests handed to the gate in process, without the HTTP server.
void RunInProcess(benchmark::State& state, const std::string& header, const std::string& value) {
  // The same server object that answers over HTTP, so the difference to BM_HealthBasic and
  // BM_HealthCookieSession is the cost of sockets and HTTP handling.
  api::Server& server = *SharedAuthStack().stack.server;
  for (auto _ : state) {
    // A fresh request and response in each iteration; filling them in is part of the measured
    // time.
    api::Request req;
    req.method = "GET";
    req.path = req.raw_path = req.target = "/v1/router/health";
    req.host = "127.0.0.1";
    // No socket is involved, so the peer address is given by hand.
    req.remote_addr = "127.0.0.1:40000";
    req.headers.Add(header, value);
    api::Response res;
    server.ServeHTTP(req, res);
    if (res.status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
}

void BM_GateBasic(benchmark::State& state) {
  RunInProcess(state, "Authorization",
               "Basic " + crypto::Base64Encode(
                              std::string(kBootstrapUser) + ":" + std::string(kBootstrapPassword),
                              crypto::Base64Form::kStandardPadded));
}
BENCHMARK(BM_GateBasic)->MinTime(1);

void BM_GateCookieSession(benchmark::State& state) {
  RunInProcess(state, "Cookie", "vantel_router_session=" + SharedAuthStack().cookie_token);
}
BENCHMARK(BM_GateCookieSession)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
