#include "cmd/corvane/daemon.h"

#include <signal.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "base/clock.h"
#include "base/flags/flags.h"
#include "cmd/corvane/checks.h"
#include "cmd/corvane/listeners.h"
#include "cmd/corvane/startup.h"
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/leases/leases.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "router/api/server.h"
#include "router/apply/executor.h"
#include "router/management/gateway_status.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"

namespace corvane::corvane {
namespace {

// Ends `ctx` on the first SIGINT or SIGTERM. The two signals are blocked in every thread
// started after it, so that only this one takes them.
class SignalContext {
 public:
  explicit SignalContext(base::Context ctx) : ctx_(std::move(ctx)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::thread([this] {
      const timespec tick{0, 100'000'000};
      while (!stop_.load()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) ctx_.Cancel();
      }
    });
  }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  ~SignalContext() { Release(); }

  // Stops listening for signals.
  void Release() {
    if (stop_.exchange(true)) return;
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  base::Context ctx_;
  sigset_t set_{};
  sigset_t old_{};
  std::atomic<bool> stop_{false};
  std::thread waiter_;
};

// The nine background schedulers in their order; each scheduler's issue fills its row.
struct SchedulerRow {
  const char* name;
  void (*run)(service::Service&, const base::Context&, const base::Logger&);
};
constexpr SchedulerRow kSchedulers[] = {
    {"ip reputation feeds", nullptr},
    {"dns shield feeds", nullptr},
    {"intrusion rule sources", nullptr},
    {"intrusion protection", nullptr},
    {"local ids log retention", nullptr},
    {"evidence harvest", nullptr},
    {"dynamic dns", nullptr},
    {"firewall alias refresh",
     [](service::Service& s, const base::Context& ctx, const base::Logger& logger) {
       s.RunFirewallAliasRefreshScheduler(ctx, "system", logger);
     }},
    {"wan failover and load balancing", nullptr},
};

int Serve(const Options& opts, const StartupSettings& settings, management::GatewayTracker& tracker,
          const base::Logger& logger, const DaemonEnvironment& env) {
  const base::Context signal_ctx = base::Context::Background().WithCancel();
  SignalContext signals(signal_ctx);
  (void)RaiseDescriptorLimit();

  auto opened = store::OpenSQLite(signal_ctx, opts.data);
  if (!opened) {
    logger.Error("open store", {{"error", opened.error()}});
    return 1;
  }
  std::unique_ptr<store::SQLiteStore> store = std::move(*opened);
  if (opts.init_defaults) {
    if (auto ok = EnsureDefaultConfig(signal_ctx, *store, logger); !ok) {
      logger.Error("initialize default config", {{"error", ok.error()}});
      return 1;
    }
  }

  base::SystemClock clock;
  interfaces::OSReader interface_reader;
  leases::MultiFileReader lease_reader({}, "/run/vantel-router/dnsmasq/vantel-dnsmasq*.leases");
  neighbors::OSReader neighbor_reader;
  neighbor_reader.proc_arp_path = "/proc/net/arp";
  // GCC 12 -O3 false -Wmaybe-uninitialized inside std::string; the reader is initialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  neighbor_reader.ip_command = "ip";
#pragma GCC diagnostic pop
  routes::OSReader route_reader;
  apply::Executor executor = apply::Executor::DryRun(logger, clock);
  service::ServiceRuntime runtime;
  runtime.interfaces = &interface_reader;
  runtime.dhcp_leases = &lease_reader;
  runtime.neighbors = &neighbor_reader;
  runtime.routes = &route_reader;
  runtime.executor = &executor;
  runtime.host_terminal_enabled = opts.host_terminal;
  runtime.host_terminal_shell = opts.host_terminal_shell;
  runtime.host_terminal_policy = settings.terminal_policy;
  runtime.allow_unsafe_firewall_apply = opts.allow_lockout_risk;
  runtime.management_listen = opts.listen;
  runtime.management_gateway = &tracker;
  // Where live mode would announce itself; start-up refuses it until its appliers exist, so
  // an operator reads here that nothing they apply touches the host.
  logger.Info("dry-run apply mode; plans are compiled and simulated, this host is not changed",
              {{"mode", executor.Mode()}});
  std::unique_ptr<service::Service> svc = service::NewWithRuntime(*store, runtime);

  LogStartupNotes(opts, settings, logger);
  if (opts.recovery_mode) {
    logger.Warn(
        "recovery mode enabled; live apply, startup reconciliation, host terminal, and background "
        "schedulers are disabled");
  } else {
    for (const SchedulerRow& row : kSchedulers) {
      if (row.run == nullptr) continue;
      std::thread([run = row.run, &svc, signal_ctx, &logger] {
        run(*svc, signal_ctx, logger);
      }).detach();
    }
  }

  std::unique_ptr<api::Server> api_server = api::NewServerWithStaticDirAndBasicAuth(
      svc.get(), logger, opts.ui_dir, settings.credentials.user, settings.credentials.password);
  std::unique_ptr<api::HttpServer> listener =
      NewRouterAPIHTTPServer(opts.listen, *api_server, logger, "corvane", env.server_limits);
  std::atomic<bool> listener_failed{false};
  std::thread serving = StartRouterHTTPServer(
      logger,
      [&listener_failed, signal_ctx] {
        listener_failed = true;
        signal_ctx.Cancel();
      },
      *listener, "corvane", settings.tls_cert, settings.tls_key);

  while (!signal_ctx.WaitFor(std::chrono::hours(1))) {
  }

  logger.Info("corvane shutting down");
  const base::Context deadline = base::Context::Background().WithTimeout(env.shutdown_timeout);
  if (auto down = ShutdownRouterHTTPServers(deadline, {listener.get()}); !down) {
    logger.Error("http shutdown failed", {{"error", down.error()}});
    // The store is left as it is; the connections still open are cut so that the process
    // can end.
    listener->Close();
    serving.join();
    return 1;
  }
  serving.join();
  listener.reset();
  api_server.reset();
  svc.reset();
  if (auto closed = store->Close(); !closed)
    logger.Error("close store", {{"error", closed.error()}});
  signals.Release();
  // A listener that could not serve is a failed run, even after a clean shutdown.
  return listener_failed ? 1 : 0;
}

}  // namespace

int RunDaemon(const std::vector<std::string>& args, DaemonEnvironment env) {
  std::ostream& err = env.err != nullptr ? *env.err : std::cerr;
  Options opts;
  flags::FlagSet set("corvane");
  DeclareFlags(set, opts, env.getenv);
  const flags::FlagSet::Result parsed = set.Parse(args);
  if (parsed.outcome == flags::FlagSet::Outcome::kHelp) {
    err << set.Usage();
    return 0;
  }
  if (parsed.outcome == flags::FlagSet::Outcome::kError) {
    err << parsed.problem << "\n" << set.Usage();
    return 2;
  }

  base::StdoutLogSink stdout_sink;
  base::SystemClock clock;
  base::Logger logger(env.log_sink != nullptr ? *env.log_sink : stdout_sink, clock);
  std::unique_ptr<management::GatewayTracker> tracker = management::NewGatewayTracker();
  auto settings = RunStartupChecks(opts, env.system, env.effective_uid, *tracker, logger);
  if (!settings) return 1;
  return Serve(opts, *settings, *tracker, logger, env);
}

}  // namespace corvane::corvane
