// The daemon as a black box: the built program started as a child with a temporary data
// directory and a free loopback port; one case with an injected user id runs in-process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/daemon.h"
#include "cmd/corvane/http_call_test.h"
#include "config/config.h"
#include "router/service/core/config_reads.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/service.h"
#include "router/store/config_record.h"
#include "router/store/sqlite_store.h"
#include "testing/http_client.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

// Checks what a whole run of the daemon shows from outside: its exit status, log records, HTTP
// answers and the database it leaves. Child runs wait for the "corvane listening" record before
// they send requests, end the child with a signal, and read its full output after its exit.
// In-process runs hand RunDaemon an environment of their own, with a variable lookup that finds
// nothing and a recording log, so that user id, timeouts and tasks can be set. Databases are
// opened again only once the daemon that wrote them has ended.
extern char** environ;

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

// GET over plain HTTP: the status and the body.
std::pair<long, std::string> Get(const std::string& url, const std::string& userpwd = "") {
  HttpAnswer a = HttpCall("GET", url, "", {}, userpwd);
  return {a.status, std::move(a.body)};
}

// Fills the file with the letter s, so that a test can search output for a run of it and find a
// leaked secret. The mode is set after writing, so the umask has no part in it.
std::string WriteSecret(const testing::TempDir& dir, const std::string& name, size_t size,
                        mode_t mode) {
  const std::string path = dir.File(name);
  // The unnamed stream is closed at the end of this statement, so the content is on the file
  // before its mode changes or a daemon reads it.
  std::ofstream(path) << std::string(size, 's');
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(Daemon, RefusedStartsLogOneErrorAndLeaveNothingBehind) {
  testing::TempDir secrets;
  // One byte over the limit of 4096 that the expected error names; the serving test below uses
  // exactly 4096, so the two hold the boundary from both sides.
  const std::string big = WriteSecret(secrets, "big", 4097, 0600);
  std::ofstream(secrets.File("corvane.env")) << "VANTEL_ROUTER_EXTRA_ARGS=\"-network-apply\n";
  const std::string open = WriteSecret(secrets, "open", 10, 0644);
  const std::string fine = WriteSecret(secrets, "fine", 10, 0600);
  // The target has a good size and mode, so only the link itself can be the reason for the
  // refusal.
  std::filesystem::create_symlink(fine, secrets.File("link"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // The message without its quotes; it must match in full, since the check puts the quotes
    // around it.
    std::string msg;
    std::string attr;  // the attribute text expected on the record
  };
  const Case cases[] = {
      {{"-listen", "0.0.0.0:8088"},
       {},
       "refusing non-loopback management API bind without -allow-remote-api",
       "addr=0.0.0.0:8088"},
      {{},
       {"VANTEL_ROUTER_LISTEN=:8088"},
       "refusing non-loopback management API bind without -allow-remote-api",
       "addr=:8088"},
      {{"-recovery-mode", "-allow-remote-api", "-network-apply"},
       {},
       "invalid recovery mode configuration",
       "error=\"-recovery-mode requires local-only management; remove -allow-remote-api\""},
      {{"-recovery-mode", "-host-terminal"},
       {},
       "invalid recovery mode configuration",
       "error=\"-recovery-mode cannot be combined with -host-terminal\""},
      {{"-auth-user", "admin", "-auth-password-file", big},
       {},
       "invalid HTTP auth password configuration",
       "error=\"auth password file exceeds 4096 bytes\""},
      {{"-auth-user", "admin"},
       {"VANTEL_ROUTER_AUTH_PASSWORD_FILE=" + open},
       "invalid HTTP auth password configuration",
       "mode 644 grants group/other access"},
      {{"-auth-user", "admin", "-auth-password-file", secrets.File("link")},
       {},
       "invalid HTTP auth password configuration",
       "must not be a symlink"},
      {{"-tls-cert", fine},
       {},
       "invalid HTTP auth configuration",
       "error=\"tls-cert and tls-key must be set together\""},
      {{"-management-http-redirect-listen", "192.168.50.1:80"},
       {},
       "invalid native management gateway configuration",
       "error=\"-management-http-redirect-listen requires -management-https-listen\""},
      {{"-host-terminal-allowed-cwd", " , "},
       {},
       "invalid host terminal policy",
       "error=\"host terminal allowed cwd list must not be empty\""},
      // The unit's file with an unclosed quote, which systemd would read on to its end.
      {{},
       {"VANTEL_ROUTER_ENV_FILE=" + secrets.File("corvane.env")},
       "invalid service environment file",
       ": line 1: unterminated double quote\""},
  };
  // All starts at once: each program start costs its sanitizers' start-up.
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
  // Declared after the directories, so the child handles are destroyed before the directories they
  // were given.
  std::vector<std::unique_ptr<Daemon>> runs;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<testing::TempDir>());
    // The "data" directory does not exist yet. Opening the store would create it, so its absence
    // after the run shows that the start was refused before that.
    std::vector<std::string> args = {"-data", dirs.back()->File("data/router.db")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    runs.push_back(std::make_unique<Daemon>(*dirs.back(), args, c.env));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.msg + " " + c.attr);
    // Status 1 is a refused start; a bad command line would give 2, so this also shows that the
    // flags were parsed.
    EXPECT_EQ(runs[i]->Wait(30s), 1);
    const std::string out = runs[i]->Out();
    // One newline means one record: a refused start must not log a second error or any progress
    // before it.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("level=ERROR msg=\"" + c.msg + "\" "), std::string::npos) << out;
    EXPECT_NE(out.find(c.attr), std::string::npos) << out;
    // Ten letters are the whole of the short secrets and a part of the 4097-byte one, so this
    // finds a leak of any of them.
    EXPECT_EQ(out.find("ssssssssss"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dirs[i]->File("data")));
  }
}

TEST(Daemon, HelpAndBadFlags) {
  testing::TempDir dir;
  Daemon help(dir, {"-h"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(
      help.Err().find(
          "  -listen string\n    \tmanagement API listen address (default \"127.0.0.1:8088\")"),
      std::string::npos);
  testing::TempDir dir2;
  Daemon bad(dir2, {"-no-such-flag"});
  // Status 2 sets a bad command line apart from a refused start, which ends with 1.
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_TRUE(
      bad.Err().starts_with("flag provided but not defined: -no-such-flag\nUsage of corvane:\n"));
  // Parsing fails before the logger is built, and the problem and usage go to standard error, so
  // standard output stays empty.
  EXPECT_EQ(bad.Out(), "");
}

TEST(Daemon, NetworkApplyAsNonRootIsRefusedBeforeTheStore) {
  testing::TempDir dir;
  testing::RecordingLog log;
  DaemonEnvironment env;
  env.getenv = [](std::string_view) { return std::optional<std::string>(); };
  // The start-up checks take the user id from here and not from the process, so the refusal is the
  // same when the tests themselves run as root.
  env.effective_uid = 1000;
  env.log_sink = &log;
  EXPECT_EQ(RunDaemon({"-data", dir.File("data/router.db"), "-network-apply"}, env), 1);
  // An assertion that ends the test, since the next check reads the first line.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("level=ERROR msg=\"invalid network apply runtime\" "
                                "error=\"-network-apply must run as root\""),
            std::string::npos)
      << log.Lines()[0];
  EXPECT_FALSE(std::filesystem::exists(dir.File("data")));

  // As root, but in-process (a test, not the program): live mode is refused all the same.
  testing::RecordingLog root_log;
  // User id 0 passes the check that stopped the first run, which leaves live_mode_allowed, false
  // by default, as the reason to refuse. The message is the same in both runs; only the error text
  // tells them apart.
  env.effective_uid = 0;
  // A log of its own, so that the count of one record below is of this run alone.
  env.log_sink = &root_log;
  EXPECT_EQ(RunDaemon({"-data", dir.File("data/router.db"), "-network-apply"}, env), 1);
  ASSERT_EQ(root_log.Lines().size(), 1u);
  EXPECT_NE(root_log.Lines()[0].find("level=ERROR msg=\"invalid network apply runtime\" "
                                     "error=\"live network apply runs only in the corvane "
                                     "program\""),
            std::string::npos)
      << root_log.Lines()[0];
  EXPECT_FALSE(std::filesystem::exists(dir.File("data")));
}

TEST(Daemon, ServesInitialisesTheStoreAndStopsOnSIGTERM) {
  testing::TempDir dir;
  const std::string port = FreePort();
  const std::string db = dir.File("data/router.db");
  const std::string password = WriteSecret(dir, "pw", 4096, 0600);
  // The user name comes from the environment with spaces around it and must be trimmed: the login
  // below and the logged user are plain "admin". Init-defaults is not given, so the configuration
  // found later shows that it is on by default.
  Daemon d(dir, {"-listen", "127.0.0.1:" + port, "-data", db, "-auth-password-file", password},
           {"VANTEL_ROUTER_AUTH_USER= admin "});
  ASSERT_TRUE(d.WaitForOutput("msg=\"corvane listening\" addr=127.0.0.1:" + port)) << d.Out();
  // Even the health route asks for credentials once a password is set.
  auto [refused, refused_body] = Get("http://127.0.0.1:" + port + "/v1/router/health");
  EXPECT_EQ(refused, 401);
  EXPECT_EQ(refused_body, "{\"error\":\"authentication required\"}\n");
  const std::string credentials = "admin:" + std::string(4096, 's');
  auto [status, body] = Get("http://127.0.0.1:" + port + "/v1/router/health", credentials);
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("\"status\":\"ok\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"config_present\":true"), std::string::npos) << body;
  auto [vstatus, version] = Get("http://127.0.0.1:" + port + "/v1/router/version", credentials);
  EXPECT_EQ(vstatus, 200);
  EXPECT_TRUE(version.starts_with("{\"product\":\"vantel-router\",\"version\":")) << version;
  auto [missing, missing_body] = Get("http://127.0.0.1:" + port + "/v1/nothing", credentials);
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(missing_body, "{\"error\":\"route not found\"}\n");
  const auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  // The default shutdown deadline is 10 seconds, so an idle daemon must end without using it up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const std::string out = d.Out();
  EXPECT_NE(
      out.find("msg=\"initialized unconfirmed default router config\" version=router-config/v0.1"),
      std::string::npos);
  EXPECT_NE(out.find("msg=\"HTTP Basic Auth enabled\" user=admin"), std::string::npos) << out;
  EXPECT_NE(out.find("level=INFO msg=\"dry-run apply mode; plans are compiled and simulated, this "
                     "host is not changed\" mode=dry-run"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=\"corvane shutting down\""), std::string::npos);
  // Dry-run mode has no Linux components and no start-up reconciliation.
  EXPECT_EQ(out.find("linux apply mode enabled"), std::string::npos);
  EXPECT_EQ(out.find("startup config reconciliation"), std::string::npos);

  const base::Context ctx = base::Context::Background();
  auto store = store::OpenSQLite(ctx, db);
  ASSERT_TRUE(store);
  auto record = (*store)->LoadConfigRecord(ctx);
  // Two questions in one: the load succeeded, and it found a record.
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->state, store::kConfigInitialized);
  // The limit is far above the one entry expected, so an extra entry would show up in the count.
  auto audit = (*store)->ListAudit(ctx, 100);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].action, "config.init");
  EXPECT_EQ((*audit)[0].actor, "system");
}

TEST(Daemon, WithoutInitDefaultsTheStoreStaysEmpty) {
  testing::TempDir dir;
  const std::string port = FreePort();
  const std::string db = dir.File("data/router.db");
  Daemon d(dir,
           {"-listen", "127.0.0.1:" + port, "-data", db, "-init-defaults=false", "-recovery-mode"});
  ASSERT_TRUE(d.WaitForOutput("corvane listening")) << d.Out();
  auto [status, body] = Get("http://127.0.0.1:" + port + "/v1/router/health");
  EXPECT_EQ(status, 200) << d.Out();
  // An empty store is still a healthy one: the status is 200 and only this field tells the
  // difference.
  EXPECT_NE(body.find("\"config_present\":false"), std::string::npos) << body;
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0);
  const std::string out = d.Out();
  const std::string recovery = "recovery mode enabled; live apply";
  // The first and last match being the same means at most one record; both are npos when there is
  // none, which the next check rules out.
  EXPECT_EQ(out.find(recovery), out.rfind(recovery));
  EXPECT_NE(out.find(recovery), std::string::npos);
  EXPECT_EQ(out.find("startup config reconciliation"), std::string::npos);
  auto store = store::OpenSQLite(base::Context::Background(), db);
  ASSERT_TRUE(store);
  auto config = (*store)->LoadConfig(base::Context::Background());
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->has_value());
}

// A request still open at the shutdown deadline fails the shutdown. Runs in-process on
// this thread, with the signals blocked before any thread starts, so that the daemon's
// signal thread takes the SIGTERM.
TEST(Daemon, ShutdownPastItsDeadlineFails) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigset_t old;
  // The client thread inherits this mask. SignalContext blocks the signals only in the daemon's
  // thread and those started from it, so a client that had them open could be given the SIGTERM,
  // whose default action ends the whole test process.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  testing::TempDir dir;
  testing::RecordingLog log(base::LogLevel::kInfo);
  const std::string address = "127.0.0.1:" + FreePort();
  DaemonEnvironment env;
  env.getenv = [](std::string_view) { return std::optional<std::string>(); };
  env.log_sink = &log;
  env.shutdown_timeout = 300ms;
  // Far longer than the 300 ms shutdown deadline, so the server does not drop the unfinished
  // request by itself before the deadline passes.
  env.server_limits.read_header_timeout = 30s;
  std::thread client([&] {
    // The "listening" record comes before the bind, and a start on a loaded machine under
    // the sanitizers can take many seconds: the connection is tried until it is taken.
    testing::RawClient slow(address, 60s);
    // The checks in this thread do not return on failure: the SIGTERM below must still be sent, or
    // RunDaemon would go on waiting.
    EXPECT_TRUE(slow.Connected());
    // A request whose headers never end keeps its connection busy.
    EXPECT_TRUE(slow.Send("GET /v1/router/health HTTP/1.1\r\n"));
    // Connections are accepted in the order they were made: once a later one is answered,
    // the slow one is being served.
    testing::RawClient later(address);
    EXPECT_TRUE(later.Send("GET /v1/router/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(later.Read(60s));
    ::kill(::getpid(), SIGTERM);
    // After the missed deadline the daemon cuts the connections still open, which the client sees
    // as a close.
    EXPECT_TRUE(slow.ClosedWithin(60s));
  });
  EXPECT_EQ(RunDaemon({"-listen", address, "-data", dir.File("router.db")}, env), 1);
  client.join();
  // Restored only after the daemon has run its course, since a SIGTERM still pending here would be
  // delivered at once.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  bool failed = false;
  for (const std::string& line : log.Lines()) {
    failed =
        failed ||
        line.find("level=ERROR msg=\"http shutdown failed\" error=\"context deadline exceeded\"") !=
            std::string::npos;
  }
  EXPECT_TRUE(failed);
}

TEST(Daemon, AddressInUseEndsWithFailure) {
  testing::TempDir first_dir;
  const std::string port = FreePort();
  Daemon first(first_dir, {"-listen", "127.0.0.1:" + port, "-data", first_dir.File("router.db")});
  ASSERT_TRUE(first.WaitForOutput("corvane listening"));
  // A separate directory leaves the port as the only thing the two daemons compete for.
  testing::TempDir dir;
  Daemon second(dir, {"-listen", "127.0.0.1:" + port, "-data", dir.File("router.db")});
  // The failed bind cancels the daemon's context, so the run goes through the ordinary shutdown,
  // and the status is 1 although that shutdown is clean.
  EXPECT_EQ(second.Wait(), 1);
  const std::string out = second.Out();
  EXPECT_NE(out.find("level=ERROR msg=\"corvane server failed\" addr=127.0.0.1:" + port +
                     " error=\"listen tcp 127.0.0.1:" + port + ": bind: address already in use\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("corvane shutting down"), std::string::npos);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// In-process runs whose background task ends the daemon itself, as a signal would, and then
// goes on working for a while.
struct TaskRun {
  testing::TempDir dir;
  testing::RecordingLog log{base::LogLevel::kInfo};
  DaemonEnvironment env;
  // Built from `dir`, which therefore has to be declared before it.
  std::string db = dir.File("router.db");

  TaskRun() {
    env.getenv = [](std::string_view) { return std::optional<std::string>(); };
    // The environment keeps the address of this object's log, so a copy of a TaskRun would still
    // write to the first one's.
    env.log_sink = &log;
  }
  // RunDaemon takes its environment by value, so changes to `env` count only when made before this
  // call.
  int Run() { return RunDaemon({"-listen", "127.0.0.1:" + FreePort(), "-data", db}, env); }
};

TEST(DaemonShutdown, WaitsForItsTasksBeforeTheServiceAndTheStoreGo) {
  TaskRun run;
  run.env.extra_tasks.push_back([](service::Service& svc, const base::Context& ctx,
                                   const base::Logger&) {
    // The context shares its state with the one the daemon waits on, so cancelling it here starts
    // the shutdown.
    ctx.Cancel();
    // Gives the shutdown time to reach its wait for the tasks, well inside the default 30 seconds.
    // The snapshot then uses a fresh context, as the task's own has ended.
    std::this_thread::sleep_for(300ms);
    (void)svc.lifecycle().CreateSnapshot(base::Context::Background(), "system", "after the signal");
  });
  EXPECT_EQ(run.Run(), 0);
  auto store = store::OpenSQLite(base::Context::Background(), run.db);
  ASSERT_TRUE(store) << store.error().Text();
  auto snapshots = (*store)->ListSnapshots(base::Context::Background());
  ASSERT_TRUE(snapshots) << snapshots.error().Text();
  // The snapshot could be stored only if the service and the store were still there after the
  // shutdown had begun.
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ((*snapshots)[0].reason, "after the signal");
}

TEST(DaemonShutdown, ClosesTheStoreUnderATaskThatOutlivesTheWait) {
  TaskRun run;
  std::promise<std::string> late;
  std::shared_ptr<void> kept;
  int exited = -1;
  // The task sleeps for 1 s, so the wait gives up with about 900 ms of the sleep left.
  run.env.task_wait_timeout = 100ms;
  // Without this hook the daemon would end the process, and the test with it. Keeping the pointer
  // keeps alive the service that the task calls later.
  run.env.exit_with_tasks_running = [&](int status, std::shared_ptr<void> keep) {
    exited = status;
    kept = std::move(keep);
  };
  run.env.extra_tasks.push_back(
      [&late](service::Service& svc, const base::Context& ctx, const base::Logger&) {
        ctx.Cancel();
        std::this_thread::sleep_for(1s);
        // A fresh context, so that the error can come from the closed store and not from a context
        // that has ended.
        auto got = svc.reads().GetConfig(base::Context::Background());
        late.set_value(got ? std::string("read") : got.error().Text());
      });
  // A task that outlives the wait does not make the run a failure; the status stays that of the
  // clean listener shutdown.
  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(exited, 0);
  EXPECT_NE(kept, nullptr);
  auto answer = late.get_future();
  // Checked first, because get() would block without limit if the task never answered.
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(answer.get().ends_with(": sqlite: database is closed"));
  // Closing the store under a running task is an expected end and must not be logged as an error.
  for (const std::string& line : run.log.Lines()) {
    EXPECT_EQ(line.find("level=ERROR"), std::string::npos) << line;
  }
  // Everything the task reached is still alive; it goes once the task has ended.
  std::this_thread::sleep_for(50ms);
  kept.reset();
}

}  // namespace
}  // namespace corvane::corvane
