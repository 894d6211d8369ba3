// The built daemon in the router lab, as root in the router namespace: live mode with real
// ip, nft, sysctl and dnsmasq (apply, pending confirmation and its rollback, confirm, the
// start-up reconcile and a shutdown during it), and the native management gateway on a LAN
// address that appears only after the start.
#include <linux/capability.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "config/codec.h"
#include "config/config.h"
#include "router/store/config_record.h"
#include "router/store/sqlite_store.h"
#include "testing/lab_api.h"
#include "testing/lab_config.h"
#include "testing/lab_daemon.h"
#include "testing/memory_cgroup.h"
#include "testing/netns_lab.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;
using testing::LabCurl;
using testing::LabCurlOptions;
using testing::LabHTTPAnswer;

constexpr std::string_view kAPI = "http://127.0.0.1:8088";

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The string value of the first `"key":"..."`, or of a number `"key":123`.
std::string Field(const std::string& body, const std::string& key) {
  // The opening quote and the colon are part of the match, so asking for "status" does not stop at
  // "https_status". The body must have no space after the colon.
  const std::string open = "\"" + key + "\":";
  const size_t at = body.find(open);
  if (at == std::string::npos) return "";
  size_t start = at + open.size();
  // A string ends at the next quote, with no unescaping. A number ends at a comma or brace:
  // `"seconds_remaining":58,` gives "58".
  if (body[start] == '"') {
    ++start;
    return body.substr(start, body.find('"', start) - start);
  }
  return body.substr(start, body.find_first_of(",}", start) - start);
}

// The lab's router configuration with the LAN on 10.77.<lan_net>.0/24.
std::string LabConfig(int lan_net, const std::string& hostname = "edge") {
  config::Config c = testing::LabRouterConfig(lan_net);
  c.system.hostname = hostname;
  return config::EncodeCompact(c);
}

// The times of the records holding `text`.
std::vector<base::Time> TimesOf(const std::string& out, std::string_view text) {
  std::vector<base::Time> times;
  size_t line_start = 0;
  while (line_start < out.size()) {
    // The minimum turns "no newline found" into the end of the text, so a last line without a
    // newline is still read and the loop then ends.
    const size_t end = std::min(out.find('\n', line_start), out.size());
    const std::string_view line(out.data() + line_start, end - line_start);
    if (line.starts_with("time=") && Has(line, text)) {
      // The time runs from after "time=" to the first space: for "time=2024-01-02T03:04:05Z
      // level=INFO" the space is at 25, which leaves 20 characters. A time that does not parse is
      // left out of the result.
      auto t = base::ParseRFC3339(line.substr(5, line.find(' ') - 5));
      if (t) times.push_back(*t);
    }
    line_start = end + 1;
  }
  return times;
}

// A started lab and the path of the daemon's database. Its HTTP calls and host commands go through
// the router namespace, because the API listens on the loopback there. The database stays when a
// daemon ends, which lets a later StartLive pick up the configuration an earlier run stored.
struct Lab {
  std::unique_ptr<testing::RouterLab> lab;
  std::string db;

  testing::LabAPI API() const { return testing::LabAPI(lab->router(), std::string(kAPI)); }
  std::expected<LabHTTPAnswer, base::Error> Call(const std::string& path) const {
    return API().Get(path);
  }
  std::expected<LabHTTPAnswer, base::Error> Post(const std::string& path,
                                                 const std::string& body) const {
    return API().Post(path, body);
  }
  // Plan, then apply with the plan's review token: the apply's answer.
  std::expected<LabHTTPAnswer, base::Error> Apply(const std::string& config,
                                                  const std::string& reason) const {
    return API().Apply(config, reason);
  }
  // The router namespace's view of the host.
  std::string Host(const std::vector<std::string>& argv) const {
    // A failed command comes back as text beginning "error: " instead of ending the test, so the
    // caller's check fails and can print the reason.
    auto out = lab->router().Run(argv);
    return out ? out->output : "error: " + out.error().Text();
  }
  // Reads the database directly and not through the API, so it also works once the daemon has
  // ended. An open failure gives its error text, and a missing or unreadable record gives "none";
  // neither equals a state the tests expect.
  std::string StoredState() const {
    auto store = store::OpenSQLite(base::Context::Background(), db);
    if (!store) return store.error().Text();
    auto record = (*store)->LoadConfigRecord(base::Context::Background());
    if (!record || !*record) return "none";
    return (*record)->state;
  }
  std::expected<std::unique_ptr<testing::LabDaemon>, base::Error> StartLive() const {
    return testing::LabDaemon::Start(*lab,
                                     {.program = CORVANE_DAEMON_PATH,
                                      .args = {"-network-apply", "-allow-lockout-risk", "-listen",
                                               std::string(kAPI.substr(7)), "-data", db},
                                      .env = {}});
  }
};

std::optional<Lab> StartLab() {
  auto started = testing::RouterLab::Start();
  // gtest's fatal assertions need a function returning void, so a failure is recorded here and the
  // empty result lets the caller's own ASSERT stop the test.
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) return std::nullopt;
  Lab lab{std::move(*started), ""};
  // The path depends on the lab's directory, so it can only be set once the lab has started.
  lab.db = lab.lab->dir() + "/data/router.db";
  return lab;
}

// Three daemons run one after the other on the same database, and each step relies on the state
// the last one left: a fresh default, a live configuration, a rollback, a confirmed one, then a
// wiped host to restore. Steps cannot be moved or dropped on their own.
TEST(LiveModeInTheLab, AppliesRollsBackConfirmsAndReconcilesOnTheHost) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto made = StartLab();
  ASSERT_TRUE(made);
  Lab& lab = *made;

  auto first_run = lab.StartLive();
  ASSERT_TRUE(first_run) << first_run.error().Text();
  testing::LabDaemon& d = **first_run;
  // The "finished" line is logged even when the reconcile was skipped, as it is on this first run,
  // so it serves as the sign that start-up is over. The output is copied only after it.
  ASSERT_TRUE(d.WaitForOutput("msg=\"finished live startup config reconciliation\"", 60s))
      << d.Out() << d.Err();
  std::string out = d.Out();
  EXPECT_TRUE(Has(out,
                  "level=WARN msg=\"linux apply mode enabled; network, firewall and NAT "
                  "changes will mutate this host\""))
      << out;
  EXPECT_TRUE(Has(out, "msg=\"initialized unconfirmed default router config\"")) << out;
  EXPECT_TRUE(Has(out,
                  "level=WARN msg=\"skipped startup config reconciliation\" "
                  "state=initialized reason=\"persisted config is initialized but not "
                  "confirmed\""))
      << out;
  auto audit = lab.Call("/v1/router/audit?limit=10");
  ASSERT_TRUE(audit) << audit.error().Text();
  EXPECT_TRUE(Has(audit->body, "\"action\":\"config.reconcile.skipped\"")) << audit->body;

  // The first configuration goes live at once: nothing was in force before it.
  ASSERT_TRUE(lab.lab->router().SetSysctl("net.ipv4.ip_forward", "0"));
  auto applied = lab.Apply(LabConfig(0), "first");
  ASSERT_TRUE(applied) << applied.error().Text();
  ASSERT_EQ(applied->status, 200) << applied->body.substr(0, 2000);
  EXPECT_TRUE(Has(applied->body, "\"mode\":\"linux\"")) << applied->body.substr(0, 300);
  EXPECT_FALSE(Has(applied->body, "\"pending_confirmation\":{\"active\":true"));
  EXPECT_TRUE(Has(lab.Host({"nft", "list", "table", "inet", "vantel"}), "10.77.0.0/24"));
  EXPECT_TRUE(Has(lab.Host({"ip", "-4", "addr", "show", "dev", "lan0"}), "10.77.0.1/24"));
  EXPECT_EQ(lab.Host({"sysctl", "-n", "net.ipv4.ip_forward"}), "1\n");
  // A lease shows that the DHCP server really answers on the new LAN, which neither the address
  // nor the firewall table can tell.
  auto lease = lab.lab->RequestLease();
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_TRUE(lease->address.starts_with("10.77.0.")) << lease->address;

  // A second one replaces a live configuration: pending, counting down.
  auto second = lab.Apply(LabConfig(9), "second");
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->status, 200) << second->body.substr(0, 2000);
  EXPECT_TRUE(Has(second->body, "\"pending_confirmation\":{\"active\":true")) << second->body;
  EXPECT_TRUE(Has(lab.Host({"ip", "-4", "addr", "show", "dev", "lan0"}), "10.77.9.1/24"));
  EXPECT_TRUE(Has(lab.Host({"nft", "list", "table", "inet", "vantel"}), "10.77.9.0/24"));
  auto pending = lab.Call("/v1/router/config/pending");
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_TRUE(pending->body.starts_with("{\"pending\":true")) << pending->body;
  const std::string before = Field(pending->body, "seconds_remaining");
  // The counter is compared in whole seconds. A pause of 2.1 s crosses at least two of them, so
  // the second reading must be lower.
  std::this_thread::sleep_for(2100ms);
  auto later = lab.Call("/v1/router/config/pending");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_LT(std::stoi(Field(later->body, "seconds_remaining")), std::stoi(before)) << later->body;

  // The operator's rollback puts the first configuration back on the host.
  auto rolled = lab.Post("/v1/router/config/pending/rollback", R"({"reason":"back"})");
  ASSERT_TRUE(rolled) << rolled.error().Text();
  EXPECT_EQ(rolled->status, 200) << rolled->body.substr(0, 2000);
  const std::string table = lab.Host({"nft", "list", "table", "inet", "vantel"});
  // The check for the restored network comes before the check that the other is gone: an error
  // text from Host would satisfy the second one alone.
  EXPECT_TRUE(Has(table, "10.77.0.0/24")) << table;
  EXPECT_FALSE(Has(table, "10.77.9.0/24")) << table;
  const std::string addresses = lab.Host({"ip", "-4", "addr", "show", "dev", "lan0"});
  EXPECT_TRUE(Has(addresses, "10.77.0.1/24")) << addresses;
  EXPECT_FALSE(Has(addresses, "10.77.9.1/24")) << addresses;

  // A later one, confirmed, is final.
  auto third = lab.Apply(LabConfig(0, "edge-2"), "third");
  ASSERT_TRUE(third) << third.error().Text();
  ASSERT_EQ(third->status, 200) << third->body.substr(0, 2000);
  // The LAN is the same as after the rollback and only the hostname differs, yet this apply is
  // pending too, since it replaces a live configuration.
  EXPECT_TRUE(Has(third->body, "\"pending_confirmation\":{\"active\":true"));
  auto confirmed = lab.Post("/v1/router/config/confirm", "{}");
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_EQ(confirmed->status, 200) << confirmed->body;
  d.Signal(SIGTERM);
  // Waiting for the exit comes before reading the database, so the state checked next is the one
  // the ended daemon left behind.
  EXPECT_EQ(d.Wait(30s), std::optional<int>(0)) << d.Out();
  EXPECT_EQ(lab.StoredState(), store::kConfigConfirmed);

  // As after a reboot, the host lost what the router put on it; the next start puts it back.
  (void)lab.Host({"nft", "delete", "table", "inet", "vantel"});
  (void)lab.Host({"ip", "addr", "flush", "dev", "lan0"});
  auto second_run = lab.StartLive();
  ASSERT_TRUE(second_run) << second_run.error().Text();
  testing::LabDaemon& again = **second_run;
  // The host is now bare while the database holds a confirmed configuration, so this time the
  // reconcile has real work to do.
  ASSERT_TRUE(again.WaitForOutput("msg=\"finished live startup config reconciliation\"", 60s))
      << again.Out() << again.Err();
  out = again.Out();
  const std::string_view done =
      "level=INFO msg=\"reconciled persisted router config on startup\" state=reconciled steps=";
  const size_t reconciled = out.find(done);
  // This must stop the test: adding the length to a "not found" position would wrap round and make
  // the next line read from a wrong place.
  ASSERT_NE(reconciled, std::string::npos) << out;
  // The searched text ends in "steps=", so the number starts right after it and stoi stops at the
  // first character that is not a digit: "steps=12 x" gives 12. More than zero means something was
  // put back.
  EXPECT_GT(std::stoi(out.substr(reconciled + done.size())), 0) << out.substr(reconciled, 120);
  EXPECT_TRUE(Has(lab.Host({"nft", "list", "table", "inet", "vantel"}), "10.77.0.0/24"));
  EXPECT_TRUE(Has(lab.Host({"ip", "-4", "addr", "show", "dev", "lan0"}), "10.77.0.1/24"));
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(30s), std::optional<int>(0)) << again.Out();
  // The stored state has moved from confirmed to reconciled, so the start-up work was recorded and
  // not just carried out.
  EXPECT_EQ(lab.StoredState(), store::kConfigReconciled);

  // SIGTERM while the reconcile runs: a clean end all the same.
  auto third_run = lab.StartLive();
  ASSERT_TRUE(third_run) << third_run.error().Text();
  // Waiting for the "starting" line, not the "finished" one, lets the signal arrive while the work
  // may still be going on.
  ASSERT_TRUE(
      (*third_run)->WaitForOutput("msg=\"starting live startup config reconciliation\"", 60s));
  (*third_run)->Signal(SIGTERM);
  EXPECT_EQ((*third_run)->Wait(60s), std::optional<int>(0)) << (*third_run)->Out();
  out = (*third_run)->Out();
  EXPECT_TRUE(Has(out, "msg=\"corvane shutting down\"")) << out;
  // The signal races with the reconcile, which may end before the signal takes effect or be
  // stopped by it. Either line is a correct end, so one of them is enough.
  EXPECT_TRUE(Has(out, "msg=\"finished live startup config reconciliation\"") ||
              Has(out, "msg=\"startup config reconciliation stopped during shutdown\""))
      << out;
}

// One line of /proc/<pid>/<file>; "" when it cannot be read.
std::string ProcLine(int64_t pid, const std::string& file) {
  // A process's cmdline has NUL bytes between its arguments and usually no newline, so one getline
  // returns all of it and Has can search it.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Whether this process holds `capability` (CapEff of /proc/self/status).
bool HasCapability(int capability) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:")) continue;
    // After the seven characters of "CapEff:" comes a tab, which stoull skips, and then a
    // hexadecimal mask. CAP_SYS_RESOURCE is bit 24: a mask of 1000000 shifted right by 24 leaves
    // 1, so the capability is held.
    const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> capability & 1) != 0;
  }
  return false;
}

// As under a service manager's memory limit: the daemon, in a memory cgroup with every
// child it starts, finds that cgroup's limit in its own mount namespace, writes /run on a
// tmpfs, is the kernel's last choice when memory runs out, and the dnsmasq it supervises
// keeps the score the daemon started with and outlives the daemon's end.
TEST(LiveModeInTheLab, TheDaemonAndItsChildrenShareItsMemoryCgroup) {
  CORVANE_SKIP_WITHOUT_LAB();
  CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
  auto made = StartLab();
  ASSERT_TRUE(made);
  Lab& lab = *made;
  // 512 shifted left by 20 is 536870912 bytes, the number the daemon's "memory budget" line must
  // show below.
  auto cg = testing::MemoryCgroup::Create(uint64_t{512} << 20);
  ASSERT_TRUE(cg) << cg.error().Text();
  // Started here and not through StartLive because the daemon has to be placed in the memory
  // cgroup as it starts.
  auto started = testing::LabDaemon::Start(
      *lab.lab, {.program = CORVANE_DAEMON_PATH,
                 .args = {"-network-apply", "-allow-lockout-risk", "-listen",
                          std::string(kAPI.substr(7)), "-data", lab.db},
                 .env = {},
                 .memory_cgroup = cg->get()});
  ASSERT_TRUE(started) << started.error().Text();
  testing::LabDaemon& d = **started;
  ASSERT_TRUE(d.WaitForOutput("msg=\"finished live startup config reconciliation\"", 60s))
      << d.Out() << d.Err();
  // The name of the limit file depends on the cgroup version: a version 1 path has a "/memory/"
  // part and uses memory.limit_in_bytes, while version 2 uses memory.max.
  const std::string limit_file =
      (*cg)->Dir() + (Has((*cg)->Dir(), "/memory/") ? "/memory.limit_in_bytes" : "/memory.max");
  EXPECT_TRUE(Has(d.Out(), "msg=\"memory budget\" limit=536870912 source=" + limit_file))
      << d.Out();
  // Lowering a score needs CAP_SYS_RESOURCE, which a container may withhold from root.
  if (HasCapability(CAP_SYS_RESOURCE)) {
    EXPECT_EQ(ProcLine(d.Pid(), "oom_score_adj"), "-900");
  } else {
    EXPECT_TRUE(Has(d.Out(), "msg=\"oom score unchanged\" error=\"set oom_score_adj: ")) << d.Out();
  }

  auto applied = lab.Apply(LabConfig(0), "first");
  ASSERT_TRUE(applied) << applied.error().Text();
  ASSERT_EQ(applied->status, 200) << applied->body.substr(0, 2000);
  // HostDir gives the path under which this process can open the daemon's /run, which lies in
  // another mount namespace.
  const std::string run = testing::LabDaemon::HostDir(*lab.lab, "/run");
  std::ifstream pid_file(run + "/vantel-router/dnsmasq/vantel-dnsmasq.pid");
  int64_t dnsmasq = 0;
  // The pid must be read for certain: left at 0, it would make the kill call further down address
  // this process's own group and succeed.
  ASSERT_TRUE(pid_file >> dnsmasq);
  // The test's own score stands for the one the daemon started with. A dnsmasq that had inherited
  // the daemon's lowered score would show -900 here.
  EXPECT_EQ(ProcLine(dnsmasq, "oom_score_adj"), ProcLine(::getpid(), "oom_score_adj"));
  std::ifstream members((*cg)->Dir() + "/cgroup.procs");
  std::vector<int64_t> in_cgroup;
  for (int64_t pid = 0; members >> pid;) in_cgroup.push_back(pid);
  EXPECT_NE(std::find(in_cgroup.begin(), in_cgroup.end(), dnsmasq), in_cgroup.end());
  EXPECT_NE(std::find(in_cgroup.begin(), in_cgroup.end(), d.Pid()), in_cgroup.end());
  const std::string mounts = lab.Host({"findmnt", "-n", "-o", "FSTYPE", "--target", run});
  EXPECT_EQ(mounts, "tmpfs\n");

  // Killed, the daemon leaves the LAN its DHCP and DNS.
  d.Signal(SIGKILL);
  // An end by signal is reported as 128 plus its number, as a shell does: 137 for SIGKILL, which
  // is 9.
  EXPECT_EQ(d.Wait(10s), std::optional<int>(128 + SIGKILL));
  std::this_thread::sleep_for(200ms);
  // Signal 0 sends nothing and only asks whether the pid exists. That also holds for a process
  // that has ended but was not reaped; its cmdline reads empty, so the next check is needed to
  // show that dnsmasq still runs.
  EXPECT_EQ(::kill(static_cast<pid_t>(dnsmasq), 0), 0);
  EXPECT_TRUE(Has(ProcLine(dnsmasq, "cmdline"), "dnsmasq"));
}

TEST(LiveModeInTheLab, TheGuardAdmitsLiveModeOnlyInTheLabsNamespaces) {
  // These cases only look at argument lists, so they come before the skip and run without a lab.
  // "-network-applyx" shows that a longer flag with the same beginning does not count.
  for (const auto& [args, live] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"-network-apply"}, true},
           {{"-listen", "127.0.0.1:1", "--network-apply=true"}, true},
           {{"-network-apply=false"}, false},
           {{"-network-applyx"}, false},
           {{"-listen", "-network-apply"}, true},  // taken as live, to be safe
       }) {
    EXPECT_EQ(testing::AsksLiveMode(args), live) << args.back();
  }
  CORVANE_SKIP_WITHOUT_LAB();
  // Taken before entering the lab, so these are the host's namespaces. The same value is used
  // twice: called from here the guard finds itself in them and refuses, called from the router
  // namespace it finds a difference and admits.
  const std::optional<testing::Namespaces> here = testing::NamespacesOf();
  ASSERT_TRUE(here);
  auto refused = testing::LiveModeRefusal(*here);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "the network namespace is the host's: live mode runs only inside the lab");
  auto lab = testing::RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto inside = (*lab)->RunInRouter([&]() -> std::expected<std::string, base::Error> {
    return testing::LiveModeRefusal(*here).value_or("admitted");
  });
  ASSERT_TRUE(inside) << inside.error().Text();
  EXPECT_EQ(*inside, "admitted");
}

// The gateway's address is taken away before the daemon starts and given back later by the test
// itself. The daemon runs without live mode, so it does not set the address and has to keep trying
// to bind.
TEST(NativeGatewayInTheLab, WaitsForItsLANAddressThenServesTrustedByItsCA) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto made = StartLab();
  ASSERT_TRUE(made);
  Lab& lab = *made;
  const testing::RouterLab& rl = *lab.lab;
  ASSERT_TRUE(rl.router().Ip({"address", "del", "10.77.0.1/24", "dev", "lan0"}));
  // No configuration is applied here and no lease requested, so the LAN client gets a fixed
  // address in the gateway's network.
  ASSERT_TRUE(rl.lan().AddAddress("eth0", "10.77.0.50/24"));
  const std::string state = rl.dir() + "/tls";
  auto started = testing::LabDaemon::Start(
      rl, {.program = CORVANE_DAEMON_PATH,
           .args = {"-listen", "127.0.0.1:8088", "-data", lab.db, "-management-https-listen",
                    "10.77.0.1:443", "-management-http-redirect-listen", "10.77.0.1:80",
                    "-management-tls-state", state},
           .env = {}});
  ASSERT_TRUE(started) << started.error().Text();
  testing::LabDaemon& d = **started;

  const std::string warn =
      "level=WARN msg=\"native management gateway server unavailable; retrying\" "
      "addr=10.77.0.1:443 retry_interval=2s error=\"listen tcp 10.77.0.1:443: bind: cannot "
      "assign requested address\"";
  // Two warnings are awaited because the retry interval can only be measured between a pair.
  ASSERT_TRUE(d.WaitForOutput(warn, 30s, 2)) << d.Out();
  const std::vector<base::Time> warned = TimesOf(d.Out(), warn);
  ASSERT_GE(warned.size(), 2u);
  // The interval is 2 s; 100 ms are allowed for the logged times not matching it exactly.
  EXPECT_GE(warned[1].Sub(warned[0]), 1900ms);
  EXPECT_TRUE(Has(d.Out(), "native management gateway redirect server unavailable; retrying"));
  // The API on loopback has its own listener, so it answers and can report the gateway's trouble
  // while the gateway cannot bind.
  auto degraded = lab.Call("/v1/management/gateway");
  ASSERT_TRUE(degraded) << degraded.error().Text();
  EXPECT_EQ(Field(degraded->body, "status"), "degraded") << degraded->body;
  EXPECT_EQ(Field(degraded->body, "https_status"), "degraded") << degraded->body;
  EXPECT_TRUE(Has(Field(degraded->body, "last_error"), "cannot assign requested address"));

  ASSERT_TRUE(rl.router().Ip({"address", "add", "10.77.0.1/24", "dev", "lan0"}));
  const auto added = std::chrono::steady_clock::now();
  std::string status;
  // The loop waits up to 10 s although recovery must take less than 4 s, or two retry intervals.
  // The longer wait tells a late recovery, which fails the time check, from none at all, which
  // leaves `status` empty.
  while (std::chrono::steady_clock::now() - added < 10s) {
    auto got = lab.Call("/v1/management/gateway");
    if (got && Field(got->body, "status") == "ok") {
      status = got->body;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto took = std::chrono::steady_clock::now() - added;
  ASSERT_FALSE(status.empty()) << d.Out();
  EXPECT_LT(took, 4s);
  EXPECT_EQ(Field(status, "https_status"), "ok");
  EXPECT_EQ(Field(status, "http_redirect_status"), "ok");
  EXPECT_FALSE(Has(status, "last_error"));

  auto ca = lab.Call("/v1/management/gateway/ca.pem");
  ASSERT_TRUE(ca) << ca.error().Text();
  ASSERT_EQ(ca->status, 200);
  const std::string ca_file = rl.dir() + "/downloaded-ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(ca_file) << ca->body;
  // From the LAN over HTTPS, trusting the downloaded CA alone: the TLS session holds, and a
  // caller that is not on loopback must authenticate while authentication is off.
  auto lan = LabCurl(rl.lan(), "https://10.77.0.1/v1/router/health",
                     {.method = "GET", .body = {}, .ca_file = ca_file, .extra = {}});
  ASSERT_TRUE(lan) << lan.error().Text();
  EXPECT_EQ(lan->status, 401) << lan->body;
  EXPECT_EQ(lan->body, "{\"error\":\"authentication required\"}\n");
  // The same URL without the CA file must fail on the certificate, so the answer above was reached
  // through the downloaded CA and not through one the system already trusts.
  auto untrusted = LabCurl(rl.lan(), "https://10.77.0.1/v1/router/health");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(Has(untrusted.error().Text(), "SSL certificate problem")) << untrusted.error().Text();
  // The same route answers 200 from loopback, so the 401 above was due to where the caller was and
  // not to the route.
  auto local = lab.Call("/v1/router/health");
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->status, 200) << local->body;

  // The query must survive the redirect, and a POST is answered with the same 301 as a GET.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto moved = LabCurl(rl.lan(), "http://10.77.0.1/v1/router/health?verbose=1",
                         {.method = method, .body = {}, .ca_file = {}, .extra = {}});
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(moved->location, "https://10.77.0.1/v1/router/health?verbose=1");
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), std::optional<int>(0)) << d.Out();
}

}  // namespace
}  // namespace corvane::corvane
