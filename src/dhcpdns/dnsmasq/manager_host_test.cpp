// The manager with the real dnsmasq in the lab: a rendered artifact serves the LAN
// namespace's DHCP client and DNS queries from inside the router namespace, and keeps
// serving them from the same process through changes of its DNS hosts and static leases.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/config.h"
#include "dhcpdns/dnsmasq/manager.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "dhcpdns/dnsmasq/render.h"
#include "dhcpdns/leases/leases.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "testing/collapse_range.h"
#include "testing/host_program.h"
#include "testing/lab_dns.h"
#include "testing/netns_lab.h"
#include "testing/read_file.h"
#include "testing/standin.h"
#include "testing/stub_dns.h"

namespace corvane::dnsmasq {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kConfig = R"({
  "version": "router-config/v0.1",
  "networks": [
    {"id": "wan", "interface": {"name": "wan0", "role": "wan", "mode": "static", "address": "192.0.2.1/24"},
     "cidr": ""},
    {"id": "lan", "interface": {"name": "lan0", "role": "lan", "mode": "static", "address": "10.77.0.1/24"},
     "cidr": "10.77.0.0/24",
     "dhcp": {"enabled": true, "range_start": "10.77.0.100", "range_end": "10.77.0.150"}}
  ],
  "dns": {
    "domain": "lab.test",
    "privacy": {"provider": "custom", "transport": "plain"},
    "upstream_servers": ["192.0.2.2"],
    "hosts": [{"id": "nas", "hostname": "nas", "address": "10.77.0.5"}]
  }
})";

using testing::ReplaceAll;

// The artifact with its run, log and share directories moved into the lab's directories.
Artifact Relocate(Artifact artifact, const std::string& run, const std::string& log,
                  const std::string& share) {
  auto move = [&](std::string& text) {
    text = ReplaceAll(ReplaceAll(std::move(text), kRunDir, run), kLogDir, log);
    text = ReplaceAll(std::move(text), kShareDir, share);
  };
  auto move_text = [&](base::SharedText& text) {
    std::string moved = text.str();
    move(moved);
    text = std::move(moved);
  };
  move_text(artifact.config);
  for (std::string* s : {&artifact.config_path, &artifact.pid_path, &artifact.lease_path}) move(*s);
  for (Instance& instance : artifact.instances) {
    move_text(instance.config);
    for (std::string* s :
         {&instance.config_path, &instance.pid_path, &instance.lease_path, &instance.log_path}) {
      move(*s);
    }
  }
  return artifact;
}

// The share directory, which dnsmasq reads as its own user, is not below the lab's private
// directory but beside it in /tmp, and goes with the test.
std::string ShareDirOf(const testing::RouterLab& lab) {
  return "/tmp/corvane-dnsmasq-share-" + fs::path(lab.dir()).filename().string();
}

struct LabManager {
  explicit LabManager(const testing::RouterLab& l)
      : lab(l),
        settings{.run_dir = l.dir() + "/run",
                 .log_dir = l.dir() + "/log",
                 .config_path = l.dir() + "/run/vantel-dnsmasq.conf",
                 .pid_path = l.dir() + "/run/vantel-dnsmasq.pid",
                 .share_dir = ShareDirOf(l),
                 .command_timeout = std::chrono::seconds(5),
                 .stop_timeout = std::chrono::seconds(1),
                 .poll_interval = milliseconds(20),
                 .turnover_port = 10053,
                 .turnover_drain = milliseconds(100),
                 .turnover_tcp_drain = milliseconds(500),
                 .share_group = std::nullopt},
        probe(runner),
        logger(sink, clock),
        status_manager(settings, runner, probe, logger) {}

  // Applies `artifact` from inside the router namespace.
  [[nodiscard]] base::Status Apply(const Artifact& artifact) const {
    auto result = lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
      executil::ProcessRunner child_runner;
      supervise::HostProcessProbe child_probe(child_runner);
      Manager manager(settings, child_runner, child_probe, logger);
      auto applied = manager.ApplyDNSMasqSet(base::Context::Background(), artifact);
      if (!applied) return std::unexpected(applied.error());
      return std::string();
    });
    if (!result) return std::unexpected(result.error());
    return {};
  }
  [[nodiscard]] ProcessStatus Status() { return status_manager.ManagedProcessStatus(); }
  [[nodiscard]] Artifact Relocated(const Artifact& artifact) const {
    return Relocate(artifact, settings.run_dir, settings.log_dir, settings.share_dir);
  }
  ~LabManager() {
    std::error_code ec;
    fs::remove_all(settings.share_dir, ec);
  }

  const testing::RouterLab& lab;
  ManagerSettings settings;
  executil::ProcessRunner runner;
  supervise::HostProcessProbe probe;
  base::StdoutLogSink sink;
  base::SystemClock clock;
  base::Logger logger;
  Manager status_manager;
};

std::expected<std::vector<std::string>, base::Error> Query(const testing::RouterLab& lab,
                                                           const std::string& name) {
  return testing::RouterLab::QueryA(lab.lan(), testing::RouterLab::LanLink(0).router_v4, name);
}

TEST(ManagerLab, ServesTheLanReplacesRestoresAndStops) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  ASSERT_TRUE(lab.StartWanDNS({{"www.example.test", "198.51.100.10"}}));
  auto config = config::DecodeStrict(kConfig);
  ASSERT_TRUE(config) << config.error().Text();
  auto rendered = Render(*config);
  ASSERT_TRUE(rendered) << rendered.error().Text();
  LabManager m(lab);
  const Artifact artifact = m.Relocated(*rendered);
  ASSERT_EQ(artifact.instances.size(), 2U);  // DNS, and DHCP beside it

  ASSERT_TRUE(m.Apply(artifact));
  ProcessStatus first = m.Status();
  ASSERT_TRUE(first.running && first.managed) << first.message;

  auto lease = lab.RequestLease();
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_TRUE(lease->address.starts_with("10.77.0.")) << lease->address;
  EXPECT_EQ(lease->router, "10.77.0.1");
  EXPECT_EQ(lease->dns, "10.77.0.1");
  EXPECT_EQ(lease->domain, "lab.test");

  auto nas = Query(lab, "nas.lab.test");
  ASSERT_TRUE(nas) << nas.error().Text();
  EXPECT_EQ(*nas, std::vector<std::string>{"10.77.0.5"});
  auto forwarded = Query(lab, "www.example.test");
  ASSERT_TRUE(forwarded) << forwarded.error().Text();
  EXPECT_EQ(*forwarded, std::vector<std::string>{"198.51.100.10"});

  leases::MultiFileReader reader({artifact.lease_path},
                                 m.settings.run_dir + "/vantel-dnsmasq*.leases");
  auto listed = reader.List(base::Context::Background());
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().ip, lease->address);

  // A changed text replaces the process; the client renews with the new one.
  Artifact changed = artifact;
  changed.instances[0].config =
      changed.instances[0].config.str() + "host-record=printer.lab.test,10.77.0.6\n";
  ASSERT_TRUE(m.Apply(changed));
  ProcessStatus second = m.Status();
  EXPECT_TRUE(second.managed) << second.message;
  EXPECT_NE(second.pid, first.pid);
  EXPECT_FALSE(testing::ProcessRunning(first.pid));
  auto renewed = lab.RequestLease();
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(renewed->address, lease->address);
  auto printer = Query(lab, "printer.lab.test");
  ASSERT_TRUE(printer) << printer.error().Text();

  // A second instance on the same address cannot start: it is taken away again, and the
  // first one, whose texts did not change, runs on untouched.
  Artifact clash = changed;
  Instance extra = changed.instances[0];
  extra.id = "extra";
  for (std::string* path :
       {&extra.config_path, &extra.pid_path, &extra.lease_path, &extra.log_path}) {
    *path = ReplaceAll(*path, "vantel-dnsmasq", "vantel-dnsmasq-extra");
  }
  extra.config = ReplaceAll(extra.config.str(), "vantel-dnsmasq.", "vantel-dnsmasq-extra.");
  clash.instances.push_back(extra);
  auto failed = m.Apply(clash);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("start managed dnsmasq instance extra: "))
      << failed.error().Text();
  EXPECT_TRUE(failed.error().Text().ends_with("; previous dnsmasq state restored"))
      << failed.error().Text();
  ProcessStatus restored = m.Status();
  EXPECT_TRUE(restored.managed) << restored.message;
  EXPECT_EQ(restored.pid, second.pid);
  auto again = Query(lab, "printer.lab.test");
  ASSERT_TRUE(again) << again.error().Text();

  // Disabled: everything stops and the files go.
  Artifact disabled = clash;
  disabled.enabled = false;
  ASSERT_TRUE(m.Apply(disabled));
  EXPECT_FALSE(testing::ProcessRunning(restored.pid));
  for (const auto& entry : fs::directory_iterator(m.settings.run_dir)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

// DNS hosts added, changed and removed, a static lease added and removed: the same process
// answers each change as soon as the apply returns, and the lease it holds is kept or
// offered anew as the change says.
TEST(ManagerLab, KeepsRunningThroughDNSHostAndLeaseChanges) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  ASSERT_TRUE(lab.StartWanDNS({{"www.example.test", "198.51.100.10"}}));
  auto config = config::DecodeStrict(kConfig);
  ASSERT_TRUE(config) << config.error().Text();
  LabManager m(lab);
  auto apply = [&](const config::Config& c) -> base::Status {
    auto rendered = Render(c);
    if (!rendered) return std::unexpected(rendered.error());
    return m.Apply(m.Relocated(*rendered));
  };
  ASSERT_TRUE(apply(*config));
  const int64_t pid = m.Status().pid;
  ASSERT_GT(pid, 0);
  auto lease = lab.RequestLease();
  ASSERT_TRUE(lease) << lease.error().Text();
  auto mac = lab.lan().Run({"cat", "/sys/class/net/eth0/address"});
  ASSERT_TRUE(mac) << mac.error().Text();

  struct Step {
    const char* name;
    std::function<void(config::Config&)> change;
    const char* host;
    std::vector<std::string> answer;  // empty: no such name any more
  };
  const Step steps[] = {
      {"a host added",
       [](config::Config& c) {
         c.dns.hosts.push_back({"printer", "printer", "10.77.0.6"});
       },
       "printer.lab.test",
       {"10.77.0.6"}},
      {"a host changed",
       [](config::Config& c) { c.dns.hosts[0].address = "10.77.0.7"; },
       "nas.lab.test",
       {"10.77.0.7"}},
      {"a host removed", [](config::Config& c) { c.dns.hosts.pop_back(); }, "printer.lab.test", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(*config);
    auto applied = apply(*config);
    ASSERT_TRUE(applied) << applied.error().Text();
    EXPECT_EQ(m.Status().pid, pid);
    auto answer = Query(lab, step.host);
    if (step.answer.empty()) {
      EXPECT_FALSE(answer) << "still answers";
    } else {
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(*answer, step.answer);
    }
  }
  // A static lease for the client: offered at once; removed, the pool's address again.
  config->networks[1].dhcp.static_leases = {
      {"cam", std::string(base::TrimSpace(mac->output)), "10.77.0.50", "cam"}};
  ASSERT_TRUE(apply(*config));
  EXPECT_EQ(m.Status().pid, pid);
  auto fixed = lab.RequestLease();
  ASSERT_TRUE(fixed) << fixed.error().Text();
  EXPECT_EQ(fixed->address, "10.77.0.50");
  config->networks[1].dhcp.static_leases.clear();
  ASSERT_TRUE(apply(*config));
  EXPECT_EQ(m.Status().pid, pid);
  auto pooled = lab.RequestLease();
  ASSERT_TRUE(pooled) << pooled.error().Text();
  EXPECT_TRUE(pooled->address.starts_with("10.77.0.1")) << pooled->address;
  // Still answered from its cache and upstream as before.
  auto forwarded = Query(lab, "www.example.test");
  ASSERT_TRUE(forwarded) << forwarded.error().Text();
  EXPECT_EQ(m.Status().pid, pid);
}

TEST(ManagerLab, NeverSignalsAForeignProcessBehindItsPidFile) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  LabManager m(lab);
  // A process of someone else's.
  pid_t foreign = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(posix_spawnp(&foreign, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  lab.Own(foreign);
  ASSERT_TRUE(supervise::EnsurePrivateDir(m.settings.run_dir, supervise::LabelledDirTexts("run")));
  std::ofstream(m.settings.pid_path) << foreign << "\n";
  auto config = config::DecodeStrict(kConfig);
  ASSERT_TRUE(config);
  auto rendered = Render(*config);
  ASSERT_TRUE(rendered);
  auto applied = m.Apply(m.Relocated(*rendered));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            base::Sprintf("pid file %s points to unmanaged process %d", m.settings.pid_path,
                          static_cast<int64_t>(foreign)));
  EXPECT_EQ(waitpid(foreign, nullptr, WNOHANG), 0) << "the foreign process must still run";
}

// The queries of the log at `path` once `ready` holds for them, or the last answer after 10 s:
// dnsmasq writes its query log asynchronously.
std::vector<QueryLogEntry> QueriesOnceLogged(
    const std::string& path, const std::function<bool(const std::vector<QueryLogEntry>&)>& ready) {
  FileQueryLogReader reader(path, -1);
  std::vector<QueryLogEntry> last;
  for (int i = 0; i < 200; ++i) {
    auto entries = reader.ListQueries(base::Context::Background(), 500);
    if (entries) {
      last = *entries;
      if (ready(last)) break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return last;
}

// The query of `name` once its answer was joined, or null.
const QueryLogEntry* Find(const std::vector<QueryLogEntry>& entries, const std::string& name) {
  for (const QueryLogEntry& e : entries) {
    if (e.name == name && !e.answer.empty()) return &e;
  }
  return nullptr;
}

using testing::ReadAll;

TEST(ManagerLab, LogsTheLanClientsQueriesForTheQueryLogReader) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  // DNS security refuses answers in private and documentation ranges (rebind protection),
  // so the upstream's record is a public address; nothing is ever sent to it.
  ASSERT_TRUE(lab.StartWanDNS({{"www.example.test", "192.88.99.10"}}));
  auto config = config::DecodeStrict(kConfig);
  ASSERT_TRUE(config) << config.error().Text();
  config->dns.security.enabled = true;  // query logging comes with DNS security
  auto rendered = Render(*config);
  ASSERT_TRUE(rendered) << rendered.error().Text();
  LabManager m(lab);
  const Artifact artifact = m.Relocated(*rendered);
  const std::string log_path = artifact.instances.at(0).log_path;
  ASSERT_EQ(log_path, m.settings.log_dir + "/vantel-dnsmasq.log");
  ASSERT_TRUE(m.Apply(artifact));
  auto lease = lab.RequestLease();
  ASSERT_TRUE(lease) << lease.error().Text();

  ASSERT_TRUE(Query(lab, "www.example.test"));
  ASSERT_TRUE(Query(lab, "nas.lab.test"));
  auto entries = QueriesOnceLogged(log_path, [](const auto& e) {
    return Find(e, "www.example.test") != nullptr && Find(e, "nas.lab.test") != nullptr;
  });
  const QueryLogEntry* forwarded = Find(entries, "www.example.test");
  ASSERT_NE(forwarded, nullptr) << ReadAll(log_path);
  EXPECT_EQ(forwarded->client, lease->address);
  EXPECT_EQ(forwarded->type, "A");
  EXPECT_EQ(forwarded->result, "reply");
  EXPECT_EQ(forwarded->answer, "192.88.99.10");
  EXPECT_EQ(forwarded->resolver, "192.0.2.2");
  EXPECT_FALSE(forwarded->serial.empty());
  EXPECT_LE(base::Time::Now().Sub(forwarded->at), std::chrono::minutes(5));
  const QueryLogEntry* local = Find(entries, "nas.lab.test");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->result, "config");
  EXPECT_EQ(local->answer, "10.77.0.5");

  // Trimmed in place, the log keeps its newest lines and dnsmasq goes on appending to it:
  // the start goes with the first queries and most of 256 KiB of older lines after them,
  // the query logged after those stays.
  if (!testing::CanCollapseRange(m.settings.log_dir)) {
    GTEST_SKIP() << "the file system of " << m.settings.log_dir << " cannot collapse a range";
  }
  {
    std::ofstream filler(log_path, std::ios::binary | std::ios::app);
    for (int i = 0; i < 4096; ++i) filler << std::string(63, 'f') << "\n";
  }
  ASSERT_TRUE(Query(lab, "nas.lab.test"));
  auto count = [](const std::vector<QueryLogEntry>& e, const std::string& name) {
    return std::ranges::count_if(e, [&](const QueryLogEntry& q) { return q.name == name; });
  };
  entries =
      QueriesOnceLogged(log_path, [&](const auto& e) { return count(e, "nas.lab.test") == 2; });
  ASSERT_EQ(count(entries, "nas.lab.test"), 2) << ReadAll(log_path);
  auto trimmed = TrimQueryLog(log_path, 64 << 10, 4096);
  ASSERT_TRUE(trimmed) << trimmed.error().Text();
  EXPECT_GE(trimmed->dropped_bytes, 192 << 10);
  ASSERT_TRUE(Query(lab, "www.example.test"));
  entries = QueriesOnceLogged(log_path,
                              [](const auto& e) { return Find(e, "www.example.test") != nullptr; });
  ASSERT_NE(Find(entries, "www.example.test"), nullptr) << "dnsmasq writes on into the same file";
  EXPECT_EQ(count(entries, "www.example.test"), 1) << "the first one was cut";
  EXPECT_EQ(count(entries, "nas.lab.test"), 1) << "the one logged before the trim stays";
  const std::string text = ReadAll(log_path);
  EXPECT_EQ(text.find('\0'), std::string::npos) << "no hole before the new lines";
  EXPECT_LT(text.size(), size_t{128 << 10}) << text;
}

// Every question about a blocked name or a name below it is answered by dnsmasq itself, over
// UDP and TCP, with the default sinkhole and with one of its own: A and AAAA with the
// sinkhole, every other type without data, ANY with both addresses (with a sinkhole
// address, dnsmasq 2.90 answers ANY from one family's line alone: its A); the upstream is
// never asked. An allowed name is asked upstream for every type.
TEST(ManagerLab, AnswersEveryQuestionAboutABlockedNameItself) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  // Any name of these types, answered; public addresses, which rebind protection lets by.
  auto upstream = testing::StubDNSServer::StartIn(
      lab.wan(), testing::RouterLab::WanLink(0).peer_v4, 53,
      {{LDNS_RR_TYPE_A, testing::Records({"allowed.example. 60 IN A 192.88.99.82"})},
       {LDNS_RR_TYPE_HTTPS,
        testing::Records({"allowed.example. 60 IN HTTPS 1 . alpn=h2 ipv4hint=192.88.99.82"})}});
  ASSERT_TRUE(upstream) << upstream.error().Text();
  const std::string router = testing::RouterLab::LanLink(0).router_v4;
  const char* types[] = {"A", "AAAA", "HTTPS", "SVCB", "MX", "TXT", "CNAME", "ANY"};
  struct Case {
    const char* sinkhole;
    std::string a;
    std::vector<std::string> any;
  };
  const Case cases[] = {{"", "A 0.0.0.0", {"A 0.0.0.0", "AAAA ::"}},
                        {"192.0.2.99", "A 192.0.2.99", {"A 192.0.2.99"}}};
  LabManager m(lab);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sinkhole ") + c.sinkhole);
    auto config = config::DecodeStrict(kConfig);
    ASSERT_TRUE(config) << config.error().Text();
    config->dns.security = {true, c.sinkhole, {"blocked.example"}, {}};
    auto rendered = Render(*config);
    ASSERT_TRUE(rendered) << rendered.error().Text();
    ASSERT_TRUE(m.Apply(m.Relocated(*rendered)));
    ASSERT_TRUE(lab.RequestLease());
    const size_t asked_before = (*upstream)->Queries().size();
    for (const char* name : {"blocked.example", "deep.sub.blocked.example"}) {
      for (const char* type : types) {
        for (bool tcp : {false, true}) {
          SCOPED_TRACE(base::Sprintf("%s %s%s", name, type, tcp ? " tcp" : ""));
          auto reply = testing::AskDNS(lab.lan(), router, name, type, tcp);
          ASSERT_TRUE(reply) << reply.error().Text();
          EXPECT_EQ(reply->rcode, "NOERROR");
          const std::string_view t = type;
          std::vector<std::string> want;
          if (t == "A") want = {c.a};
          if (t == "AAAA") want = {"AAAA ::"};
          if (t == "ANY") want = c.any;
          EXPECT_EQ(reply->records, want);
        }
      }
    }
    // Each type of an allowed name, once over each transport (names of their own, past the
    // cache), goes upstream.
    for (bool tcp : {false, true}) {
      const std::string name = tcp ? "allowed-tcp.example" : "allowed-udp.example";
      for (const char* type : types) {
        auto reply = testing::AskDNS(lab.lan(), router, name, type, tcp);
        ASSERT_TRUE(reply) << name << " " << type << ": " << reply.error().Text();
      }
    }
    std::vector<std::string> asked = (*upstream)->Queries();
    asked.erase(asked.begin(), asked.begin() + static_cast<ptrdiff_t>(asked_before));
    for (const std::string& query : asked) {
      EXPECT_EQ(query.find("blocked.example"), std::string::npos) << query;
    }
    std::string all;
    for (const std::string& query : asked) all += query + "; ";
    for (const char* name : {"allowed-udp.example.", "allowed-tcp.example."}) {
      EXPECT_EQ(std::ranges::count_if(asked,
                                      [&](const std::string& q) { return q.starts_with(name); }),
                std::ssize(types))
          << all;
    }
  }
}

}  // namespace
}  // namespace corvane::dnsmasq
