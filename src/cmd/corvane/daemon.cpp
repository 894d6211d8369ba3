#include "cmd/corvane/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/flags/flags.h"
#include "base/json/thread_caches.h"
#include "base/text.h"
#include "cmd/corvane/checks.h"
#include "cmd/corvane/envfile.h"
#include "cmd/corvane/gateway.h"
#include "cmd/corvane/linux_runtime.h"
#include "cmd/corvane/listeners.h"
#include "cmd/corvane/notify.h"
#include "cmd/corvane/reconcile.h"
#include "cmd/corvane/startup.h"
#include "cmd/corvane/tasks.h"
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/leases/leases.h"
#include "host/executil/child_environment.h"
#include "host/executil/oom_score.h"
#include "host/memory/budget.h"
#include "host/memory/limit.h"
#include "host/storage/data_storage.h"
#include "host/storage/reserve.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "router/api/server.h"
#include "router/api/store_changes.h"
#include "router/apply/executor.h"
#include "router/management/gateway_status.h"
#include "router/service/aliases/aliases.h"
#include "router/service/core/config_reads.h"
#include "router/service/feeds/feeds.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/observability/observability.h"
#include "router/service/service.h"
#include "router/service/storage/storage.h"
#include "router/service/wan/wan.h"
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
    {"ip reputation feeds",
     [](service::Service& svc, const base::Context& ctx, const base::Logger& logger) {
       svc.feeds().RunIPReputationFeedScheduler(ctx, "system", logger);
     }},
    {"dns shield feeds",
     [](service::Service& svc, const base::Context& ctx, const base::Logger& logger) {
       svc.feeds().RunDNSShieldFeedScheduler(ctx, "system", logger);
     }},
    {"intrusion rule sources",
     [](service::Service& svc, const base::Context& ctx, const base::Logger& logger) {
       svc.feeds().RunIntrusionRuleSourceScheduler(ctx, "system", logger);
     }},
    // Ends at once in dry-run mode, where the service has no protection enforcer.
    {"intrusion protection",
     [](service::Service& svc, const base::Context& ctx, const base::Logger& logger) {
       svc.intrusion().RunIntrusionProtectionScheduler(ctx, "system", logger);
     }},
    {"local ids log retention",
     [](service::Service& svc, const base::Context& ctx, const base::Logger& logger) {
       svc.feeds().RunLocalLogRetentionScheduler(ctx, logger);
     }},
    {"evidence harvest",
     [](service::Service& svc, const base::Context& ctx, const base::Logger& logger) {
       svc.observability().RunEvidenceHarvestScheduler(ctx, logger);
     }},
    {"dynamic dns",
     [](service::Service& s, const base::Context& ctx, const base::Logger& log) {
       s.wan().RunDynamicDNSScheduler(ctx, "system", &log);
     }},
    {"firewall alias refresh",
     [](service::Service& s, const base::Context& ctx, const base::Logger& logger) {
       s.aliases().RunFirewallAliasRefreshScheduler(ctx, "system", logger);
     }},
    {"wan failover and load balancing",
     [](service::Service& s, const base::Context& ctx, const base::Logger& log) {
       s.wan().RunWANFailoverScheduler(ctx, "system", &log);
     }},
};

// Everything the service, its tasks and the listeners reach, in one record on the heap:
// a shutdown whose tasks do not return in time keeps it alive for them to the end of the
// process instead of freeing it under them. Destroyed in reverse order: the API server and
// the service before the components they borrow, the store after them.
struct World {
  explicit World(base::LogSink* sink) : logger(sink != nullptr ? *sink : stdout_sink, clock) {}

  base::StdoutLogSink stdout_sink;
  base::SystemClock clock;
  base::Logger logger;
  std::unique_ptr<management::GatewayTracker> tracker = management::NewGatewayTracker();
  std::unique_ptr<store::SQLiteStore> store;
  // What large work may take of the memory the daemon may use; shared by the service's
  // background work and the listeners.
  std::unique_ptr<memory::Budget> memory_budget;
  // The storage of the data directory and its reserve; null for a database in memory.
  std::unique_ptr<storage::DataStorage> storage;
  // The daemon's oom_score_adj at its start, which the daemons it supervises get; none
  // when it could not be read.
  std::optional<int> start_oom_score_adj;
  interfaces::OSReader interface_reader;
  leases::MultiFileReader lease_reader{{}, "/run/vantel-router/dnsmasq/vantel-dnsmasq*.leases"};
  neighbors::OSReader neighbor_reader;
  routes::OSReader route_reader;
  std::optional<apply::Executor> dry_run;
  std::unique_ptr<LinuxRuntime> linux_runtime;
  std::unique_ptr<service::Service> service;
  // Tells the API that the store's files changed; null when they cannot be watched.
  std::unique_ptr<api::StoreChanges> store_changes;
  std::unique_ptr<api::Server> api;
  // The API server once built, for the budget's room making on the tasks' threads, which
  // start before it.
  std::atomic<const api::Server*> kept_answers{nullptr};
  // The service manager's ears (systemd's NOTIFY_SOCKET); sends nothing without one. The
  // API's I/O threads ping its watchdog.
  std::unique_ptr<ServiceNotifier> notifier;
  // What the start logged, for the status line that goes with the readiness.
  StartFigures figures;
};

// Room for large work that does not fit: what the daemon keeps only to answer faster (the
// configuration's views and the API's kept answers) goes, and the memory freed goes back
// to the system. On the budget's own thread; the budget asks for it only once the service
// is built, and no more once the shutdown has ended its room making (EndRun). Logged: the
// operator sees why the answers after it were slower, and how often it happens.
void MakeRoom(const World& w) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t before = memory::ResidentBytes();
  w.service->reads().DropConfigViews();
  if (const api::Server* api = w.kept_answers.load()) api->DropKeptAnswers();
  w.store->ReleaseKeptMemory();
  json::ReleaseThreadMemory();
  w.logger.Info("made room for large work", {{"resident_before", before},
                                             {"resident_after", memory::ResidentBytes()},
                                             {"took", std::chrono::steady_clock::now() - start}});
}

// The runtime record of the mode and the service over it; live mode builds its components
// (touching nothing) and says so.
void BuildService(World& w, const Options& opts, const StartupSettings& settings) {
  w.neighbor_reader.proc_arp_path = "/proc/net/arp";
  // GCC 12 -O3 false -Wmaybe-uninitialized inside std::string; the reader is initialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  w.neighbor_reader.ip_command = "ip";
#pragma GCC diagnostic pop
  service::ServiceRuntime runtime;
  runtime.interfaces = &w.interface_reader;
  runtime.dhcp_leases = &w.lease_reader;
  runtime.neighbors = &w.neighbor_reader;
  runtime.routes = &w.route_reader;
  runtime.host_terminal_enabled = opts.host_terminal;
  runtime.host_terminal_shell = opts.host_terminal_shell;
  runtime.host_terminal_policy = settings.terminal_policy;
  runtime.allow_unsafe_firewall_apply = opts.allow_lockout_risk;
  runtime.management_listen = opts.listen;
  runtime.management_gateway = w.tracker.get();
  runtime.memory_budget = w.memory_budget.get();
  runtime.storage = w.storage.get();
  runtime.logger = &w.logger;
  w.figures.listen = opts.listen;
  if (opts.network_apply) {
    w.linux_runtime = std::make_unique<LinuxRuntime>(w.logger, w.clock, w.start_oom_score_adj);
    w.linux_runtime->Fill(runtime);
    w.figures.mode = std::string(apply::kModeLinux);
    w.logger.Warn(
        "linux apply mode enabled; network, firewall and NAT changes will mutate this host");
  } else {
    w.dry_run.emplace(apply::Executor::DryRun(w.logger, w.clock));
    runtime.executor = &*w.dry_run;
    w.figures.mode = w.dry_run->Mode();
    // An operator reads here that nothing they apply touches the host.
    w.logger.Info("dry-run apply mode; plans are compiled and simulated, this host is not changed",
                  {{"mode", w.dry_run->Mode()}});
  }
  w.service = service::NewWithRuntime(*w.store, runtime);
}

// The API server's settings with the watchdog's pings, when the service manager watches: the
// API's I/O threads ping it, since they must never block (every request that may wait runs
// on a worker) and every caller, the service manager's own readiness check and setup's
// among them, goes through them, so a daemon whose API no longer answers stops pinging. The
// service's threads are no measure: a configuration change holds its lock for as long as
// its host commands take (minutes with Suricata's), and a scheduler sleeps most of the time.
api::HttpServerSettings WatchedLimits(const World& w, api::HttpServerSettings limits) {
  if (w.notifier->WatchdogInterval().count() > 0) {
    limits.heartbeat_interval = w.notifier->WatchdogInterval();
    limits.heartbeat = [&notifier = *w.notifier] { notifier.Alive(); };
  }
  return limits;
}

// The HTTP servers that were built, in the order of their shutdown.
struct Listeners {
  std::unique_ptr<api::HttpServer> api;
  std::thread api_thread;
  NativeGateway gateway;

  [[nodiscard]] std::vector<api::HttpServer*> Servers() const {
    return {api.get(), gateway.https.get(), gateway.redirect.get()};
  }
  // Joins the serving threads and drops the servers, before what their handlers reach goes.
  void End() {
    if (api_thread.joinable()) api_thread.join();
    for (std::thread& t : gateway.threads) t.join();
    gateway.threads.clear();
    api.reset();
    gateway.https.reset();
    gateway.redirect.reset();
  }
};

// What is left after the servers are down: the tasks get their bounded wait; when they all
// returned the service goes before the store is closed; otherwise the store is closed under
// them (their later calls fail cleanly) and the process ends with them still running.
int EndRun(std::shared_ptr<World> world, BackgroundTasks& tasks, bool close_store, int status,
           const DaemonEnvironment& env) {
  World& w = *world;
  if (tasks.WaitAll(env.task_wait_timeout)) {
    // What else reaches the service ends before it goes: the confirmation watchdog (a
    // rollback it runs now ends first), then the budget's room making, which the watchdog's
    // rollback may still need and which reaches the service and the API server.
    w.service->lifecycle().EndWatchdog();
    if (w.memory_budget) w.memory_budget->EndRoomMaking();
    w.kept_answers = nullptr;
    w.api.reset();
    w.service.reset();
    if (close_store) {
      if (auto closed = w.store->Close(); !closed) {
        w.logger.Error("close store", {{"error", closed.error()}});
      }
    }
    return status;
  }
  (void)w.store->Close();
  if (env.exit_with_tasks_running) {
    env.exit_with_tasks_running(status, std::move(world));
  } else {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

// The daemon's oom_score_adj: the lowest of its processes, so that when memory runs out the
// kernel ends a command it runs (1000, the first to go: the step fails and is undone) or
// a daemon it supervises before the daemon in the middle of a change. Not -1000, which
// would leave the kernel nothing to end once the daemon were alone in its limit.
constexpr int kOwnOomScoreAdj = -900;

// Lowers the daemon's own score (as root; others may not lower it), after keeping the one
// it started with for the daemons it supervises.
void LowerOwnOomScore(World& w, const DaemonEnvironment& env) {
  w.start_oom_score_adj = executil::OwnOomScoreAdj();
  if (env.effective_uid != 0) return;
  if (auto set = executil::SetOwnOomScoreAdj(kOwnOomScoreAdj); !set) {
    w.logger.Warn("oom score unchanged", {{"error", set.error()}});
    return;
  }
  w.logger.Info("oom score lowered", {{"oom_score_adj", static_cast<int64_t>(kOwnOomScoreAdj)}});
}

// What shares the daemon's limit at rest at the least, beside what is measured then: the
// budget measures everything charged against the limit but the clean page cache that no
// process maps (it counts the daemon's anonymous memory, its children, /run, its own code),
// so the floor is room for the requests that are not large work, each of well under 1 MiB,
// and for the page cache the kernel reads back in (the store's pages).
constexpr uint64_t kMemoryFloor = uint64_t{16} << 20;

// The budget of large work within the memory the daemon may use, which it finds itself:
// its memory cgroup's limit, else the machine's memory. What shares that limit is measured
// whole: the cgroup's charge, the daemons and commands the daemon starts with it, or the
// machine's use.
void BuildMemoryBudget(World& w) {
  auto limit = memory::ReadLimit();
  if (!limit) {
    // No limit to keep within: nothing waits.
    w.logger.Warn("memory limit unknown; large work is not held back", {{"error", limit.error()}});
    return;
  }
  w.memory_budget = std::make_unique<memory::Budget>(
      memory::BudgetSettings{.limit = limit->bytes,
                             .floor = kMemoryFloor,
                             .resident = [limit = *limit] { return memory::UsedBytes(limit); },
                             .make_room = [&w] { MakeRoom(w); },
                             .limit_name = memory::Describe(*limit)});
  w.logger.Info("memory budget",
                {{"limit", limit->bytes}, {"source", limit->source}, {"floor", kMemoryFloor}});
  w.figures.memory_limit = limit->bytes;
  w.figures.memory_limit_name = memory::Describe(*limit);
}

// The storage of a database on a file system, its reserve kept by the store inside the
// database's own files. The file beside the database in which builds before this one kept
// it goes: its room is what the reserve takes next.
void BuildStorage(World& w, const Options& opts) {
  const std::string_view path = base::TrimSpace(opts.data);
  if (path.empty() || path == ":memory:" || path.starts_with("file::memory:")) return;
  (void)::unlink(storage::LegacyReservePath(path).c_str());
  w.storage = std::make_unique<storage::DataStorage>(storage::DataDirOf(path), w.store.get());
}

// The storage's figures, beside the memory budget's.
void LogStorage(World& w) {
  if (!w.storage) return;
  auto figures = w.storage->Figures();
  if (!figures) {
    w.logger.Warn("data storage unknown; changes are not held back", {{"error", figures.error()}});
    return;
  }
  w.logger.Info("data storage", {{"dir", w.storage->Dir()},
                                 {"free", figures->free},
                                 {"total", figures->total},
                                 {"reserve", figures->reserve_held}});
  w.figures.storage_free = figures->free;
  w.figures.storage_total = figures->total;
  w.figures.storage_reserve = figures->reserve_held;
}

// The store opened and, with -init-defaults, holding a configuration; false once a failure
// is logged.
bool OpenStore(World& w, const Options& opts, const base::Context& ctx) {
  // A current database opens without writing; the log's shared index it makes again at
  // the first open takes the room its own file held.
  auto opened = store::OpenSQLite(ctx, opts.data);
  if (!opened) {
    w.logger.Error("open store", {{"error", opened.error()}});
    return false;
  }
  w.store = std::move(*opened);
  BuildStorage(w, opts);
  if (opts.init_defaults) {
    if (auto ok = EnsureDefaultConfig(ctx, *w.store, w.logger); !ok) {
      w.logger.Error("initialize default config", {{"error", ok.error()}});
      return false;
    }
  }
  return true;
}

// The watch that lets the API answer from memory what it read from the store; without it
// every request reads the store, as an in-memory store's always do.
void WatchStore(World& w, const Options& opts) {
  auto watched = api::StoreChanges::WatchDatabase(opts.data);
  if (!watched) {
    w.logger.Warn("store watch unavailable; every request reads the store",
                  {{"error", watched.error()}});
    return;
  }
  w.store_changes = std::move(*watched);
}

// The schedulers (none in recovery mode) and the tests' tasks.
void StartSchedulers(BackgroundTasks& tasks, World& w, const Options& opts,
                     const DaemonEnvironment& env, const base::Context& ctx) {
  service::Service& svc = *w.service;
  const base::Logger& logger = w.logger;
  if (opts.recovery_mode) {
    logger.Warn(
        "recovery mode enabled; live apply, startup reconciliation, host terminal, and background "
        "schedulers are disabled");
  } else {
    for (const SchedulerRow& row : kSchedulers) {
      if (row.run == nullptr) continue;
      tasks.Start([run = row.run, &svc, ctx, &logger] { run(svc, ctx, logger); });
    }
  }
  for (const BackgroundTask& task : env.extra_tasks) {
    tasks.Start([task, &svc, ctx, &logger] { task(svc, ctx, logger); });
  }
}

// After the signal context ended: the servers shut down under one deadline, in the order
// API, gateway, redirect; then the end of the run.
int Shutdown(std::shared_ptr<World> world, Listeners& listeners, BackgroundTasks& tasks,
             const DaemonEnvironment& env, bool listener_failed) {
  const base::Logger& logger = world->logger;
  logger.Info("corvane shutting down");
  world->notifier->Stopping();
  const base::Context deadline = base::Context::Background().WithTimeout(env.shutdown_timeout);
  if (auto down = ShutdownRouterHTTPServers(deadline, listeners.Servers()); !down) {
    logger.Error("http shutdown failed", {{"error", down.error()}});
    // The store is not closed; the connections still open are cut so that the process can
    // end.
    for (api::HttpServer* server : listeners.Servers()) {
      if (server != nullptr) server->Close();
    }
    listeners.End();
    return EndRun(std::move(world), tasks, false, 1, env);
  }
  listeners.End();
  // A listener that could not serve is a failed run, even after a clean shutdown.
  return EndRun(std::move(world), tasks, true, listener_failed ? 1 : 0, env);
}

int Serve(const Options& opts, const StartupSettings& settings, std::shared_ptr<World> world,
          const DaemonEnvironment& env) {
  World& w = *world;
  const base::Logger& logger = w.logger;
  const base::Context signal_ctx = base::Context::Background().WithCancel();
  SignalContext signals(signal_ctx);
  (void)RaiseDescriptorLimit();
  if (!OpenStore(w, opts, signal_ctx)) return 1;
  LowerOwnOomScore(w, env);
  BuildMemoryBudget(w);
  BuildService(w, opts, settings);
  w.service->storage().KeepStorageReserve(signal_ctx);
  LogStorage(w);
  // The record in force is read once here, before the tasks that look at it start together
  // and would each read a copy of their own; then what opening the store and decoding the
  // record left free goes back, the blocks SQLite kept of the stored text with it.
  (void)w.service->lifecycle().Health(signal_ctx);
  w.store->ReleaseKeptMemory();
  json::ReleaseThreadMemory();
  LogStartupNotes(opts, settings, logger);
  BackgroundTasks tasks;
  StartSchedulers(tasks, w, opts, env, signal_ctx);
  // Also in recovery mode: the reserve is what lets the operator free room.
  tasks.Start(
      [&svc = *w.service, signal_ctx] { svc.storage().RunStorageReserveScheduler(signal_ctx); });

  WatchStore(w, opts);
  w.api = api::NewServerWithStaticDirAndBasicAuth(
      w.service.get(), logger, opts.ui_dir, settings.credentials.user,
      settings.credentials.password, w.store_changes.get());
  w.kept_answers = w.api.get();
  api::HttpServerSettings limits = env.server_limits;
  limits.memory = w.memory_budget.get();
  Listeners listeners;
  listeners.api =
      NewRouterAPIHTTPServer(opts.listen, *w.api, logger, "corvane", WatchedLimits(w, limits));
  std::atomic<bool> listener_failed{false};
  listeners.api_thread = StartRouterHTTPServer(
      logger,
      [&listener_failed, signal_ctx] {
        listener_failed = true;
        signal_ctx.Cancel();
      },
      *listeners.api, "corvane", settings.tls_cert, settings.tls_key,
      [&notifier = *w.notifier, status = StartStatus(w.figures)] { notifier.Ready(status); });
  auto gateway = StartNativeManagementGateway(
      signal_ctx,
      GatewaySettings{.https_listen = opts.management_https_listen,
                      .redirect_listen = opts.management_http_redirect_listen,
                      .tls_state_dir = opts.management_tls_state,
                      .hosts = settings.gateway_hosts,
                      .limits = limits,
                      .retry = env.gateway_retry_interval},
      *w.api, *w.tracker, logger);
  if (!gateway) {
    // A start that cannot have its gateway ends before it serves anyone for long.
    signal_ctx.Cancel();
    w.notifier->Stopping();
    const base::Context deadline = base::Context::Background().WithTimeout(env.shutdown_timeout);
    if (!ShutdownRouterHTTPServers(deadline, listeners.Servers())) listeners.api->Close();
    listeners.End();
    return EndRun(std::move(world), tasks, true, 1, env);
  }
  listeners.gateway = std::move(*gateway);
  if (opts.network_apply) {
    tasks.Start([&svc = *w.service, signal_ctx, &logger] {
      RunStartupReconcileTask(svc, signal_ctx, logger);
    });
  }

  while (!signal_ctx.WaitFor(std::chrono::hours(1))) {
  }
  const int status = Shutdown(std::move(world), listeners, tasks, env, listener_failed);
  signals.Release();
  return status;
}

}  // namespace

int RunDaemon(const std::vector<std::string>& args, DaemonEnvironment env) {
  std::ostream& err = env.err != nullptr ? *env.err : std::cerr;
  Options opts;
  flags::FlagSet set("corvane");
  DeclareFlags(set, opts, env.getenv);
  const flags::FlagSet::Result parsed = set.Parse(args);
  if (env.clear_process_secrets) {
    ClearSecretArguments(env.process_args, parsed.values);
    executil::ClearOwnSecrets();
  }
  if (parsed.outcome == flags::FlagSet::Outcome::kHelp) {
    err << set.Usage();
    return 0;
  }
  if (parsed.outcome == flags::FlagSet::Outcome::kError) {
    err << parsed.problem << "\n" << set.Usage();
    return 2;
  }

  auto world = std::make_shared<World>(env.log_sink);
  world->notifier = std::make_unique<ServiceNotifier>(env.getenv, ::getpid());
  // The settings came from a file the service manager read leniently: one it could not read
  // or parse fails the start, before anything is opened.
  if (const std::string file(base::TrimSpace(env.getenv(kEnvironmentFileVariable).value_or("")));
      !file.empty()) {
    if (auto sound = CheckEnvironmentFile(file); !sound) {
      world->logger.Error("invalid service environment file", {{"error", sound.error()}});
      return 1;
    }
  }
  auto settings =
      RunStartupChecks(opts, env.system, env.effective_uid, *world->tracker, world->logger);
  if (!settings) return 1;
  if (opts.network_apply && !env.live_mode_allowed) {
    world->logger.Error("invalid network apply runtime",
                        {{"error", "live network apply runs only in the corvane program"}});
    return 1;
  }
  return Serve(opts, *settings, std::move(world), env);
}

}  // namespace corvane::corvane
