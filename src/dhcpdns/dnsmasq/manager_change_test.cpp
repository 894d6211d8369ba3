// What each kind of change does to a running instance: hosts and DHCP hosts read again with
// its process kept, a restart with its DNS handed to a second instance meanwhile, the plain
// restart where that cannot be, and the undo of each when a step fails.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "dhcpdns/dnsmasq/detail/turnover.h"
#include "dhcpdns/dnsmasq/manager.h"
#include "dhcpdns/dnsmasq/manager_test_rig.h"
#include "dhcpdns/dnsmasq/render.h"
#include "config/config.h"
#include "testing/background_context.h"

namespace corvane::dnsmasq {
namespace {

namespace fs = std::filesystem;
using testrig::ReadFile;
using testrig::Rig;
using Events = std::vector<std::string>;

using corvane::testing::kCtx;

// The events of a change's apply, each pid written as "M" (the served instance before),
// "M2" (after) or "T" (the second instance).
Events Named(const Rig& rig, const std::string& before) {
  Events out;
  const std::string after = rig.Pid();
  for (std::string event : rig.events.All()) {
    for (auto [pid, name] : {std::pair{before, "M"}, std::pair{after, "M2"}}) {
      const std::string number = pid.substr(0, pid.find('\n'));
      if (!number.empty() && event.ends_with(" " + number)) {
        event = event.substr(0, event.size() - number.size()) + name;
      }
    }
    out.push_back(event);
  }
  return out;
}

std::string DHCPDir(const Rig& rig) { return rig.Shared().dhcp_hosts_dir; }
std::string HostsFile(const Rig& rig) { return rig.Shared().hosts_dir + "/hosts"; }

// A change of hosts or DHCP hosts alone keeps the process: the new lines alone are checked,
// the files renamed into their directories, a SIGHUP sent only for DHCP hosts that changed or
// went (dnsmasq reads added ones by itself), and the apply done leaves nothing to do.
TEST(ApplyDNSMasqSet, HostsAndDHCPHostsAreReadAgainWhileItRuns) {
  const std::string lease = "02:00:00:00:00:05,nas,10.0.0.5,infinite\n";
  const std::string other = "02:00:00:00:00:06,pc,10.0.0.6,infinite\n";
  struct Case {
    const char* name;
    std::string hosts, dhcp_hosts;
    std::vector<std::string> checked;  // what the check read
    int hups;
    std::vector<std::string> dhcp_files;  // the DHCP hosts directory afterwards
    const char* reason;
  };
  const Case cases[] = {
      {"a host added",
       "10.0.0.5 nas nas.lan\n10.0.0.6 pc pc.lan\n",
       lease,
       {"host-record=pc,pc.lan,10.0.0.6\n"},
       0,
       {"dhcp-hosts"},
       "its DNS hosts changed"},
      {"a host changed",
       "10.0.0.7 nas nas.lan\n",
       lease,
       {"host-record=nas,nas.lan,10.0.0.7\n"},
       0,
       {"dhcp-hosts"},
       "its DNS hosts changed"},
      {"a host removed", "", lease, {}, 0, {"dhcp-hosts"}, "its DNS hosts changed"},
      {"a lease added",
       "10.0.0.5 nas nas.lan\n",
       lease + other,
       {"dhcp-host=" + other},
       0,
       {"added-1", "dhcp-hosts"},
       "DHCP hosts were added"},
      {"a lease changed",
       "10.0.0.5 nas nas.lan\n",
       "02:00:00:00:00:05,nas,10.0.0.9,infinite\n",
       {"dhcp-host=02:00:00:00:00:05,nas,10.0.0.9,infinite\n"},
       1,
       {"dhcp-hosts"},
       "its DHCP hosts changed (read on SIGHUP)"},
      {"a lease removed",
       "10.0.0.5 nas nas.lan\n",
       "",
       {},
       1,
       {},
       "its DHCP hosts changed (read on SIGHUP)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({rig.Served()})));
    const std::string pid = rig.Pid();
    rig.host.Reset();
    rig.events.Clear();
    const Artifact next = Rig::Set({rig.Served("address=/ads.test/#\n", c.hosts, c.dhcp_hosts)});
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, next));
    EXPECT_EQ(rig.Pid(), pid);
    EXPECT_TRUE(rig.host.Calls("kill").size() == static_cast<size_t>(c.hups));
    EXPECT_EQ(rig.host.Checked(), c.checked);
    EXPECT_EQ(rig.host.Hups(), c.hups);
    EXPECT_EQ(ReadFile(HostsFile(rig)), c.hosts);
    EXPECT_EQ(rig.Files(DHCPDir(rig)), c.dhcp_files);
    // The lines of every file, in whatever file: dnsmasq reads them in no fixed order.
    std::vector<std::string> lines;
    for (const std::string& name : c.dhcp_files) {
      std::istringstream in(ReadFile(DHCPDir(rig) + "/" + name));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::vector<std::string> want;
    std::istringstream in(c.dhcp_hosts);
    for (std::string line; std::getline(in, line);) want.push_back(line);
    std::ranges::sort(lines);
    std::ranges::sort(want);
    EXPECT_EQ(lines, want);
    EXPECT_EQ(rig.log
                  .Matching(base::Sprintf("msg=\"dnsmasq instance kept running\" instance=default "
                                          "pid=%s reason=\"%s\"",
                                          pid.substr(0, pid.size() - 1), c.reason))
                  .size(),
              1U)
        << rig.log.Lines().back();
    EXPECT_TRUE(rig.manager.ArtifactInForce(next));
    EXPECT_EQ(rig.manager.RestartOf(next), (RestartBytes{0, 0}));
  }
}

// A reread of hosts that does not take (its directory no longer watched) is made on SIGHUP;
// one that even so does not answer as written puts everything back and says so, as a failed
// SIGHUP and a refused line do.
TEST(ApplyDNSMasqSet, AFailedRereadPutsTheFilesBack) {
  const Instance base = Rig().Served();
  const std::string hosts = "10.0.0.5 nas nas.lan\n";
  struct Case {
    const char* name;
    std::string new_hosts, new_dhcp;
    std::function<void(Rig&)> arrange;
    std::string error;  // empty: the change stands
  };
  const std::string lease = "02:00:00:00:00:05,nas,10.0.0.5,infinite\n";
  const Case cases[] = {
      {"a reread that needs a SIGHUP", "10.0.0.8 nas nas.lan\n", lease,
       [](Rig& rig) { rig.asker.hups_before_hosts = 1; }, ""},
      {"hosts that never answer", "10.0.0.8 nas nas.lan\n", lease,
       [](Rig& rig) { rig.asker.hups_before_hosts = 99; },
       "reread dnsmasq files of instance default: 10.0.0.1 does not answer nas as its hosts "
       "file says; previous dnsmasq state restored"},
      {"a SIGHUP refused", hosts, "", [](Rig& rig) { rig.host.FailHups(1); },
       "reread dnsmasq files of instance default: signal dnsmasq pid 1000: kill -HUP 1000 "
       "failed: exit status 1: operation not permitted; previous dnsmasq state restored"},
      {"a line dnsmasq refuses", "10.0.0.8 nas nas.lan\n", lease,
       [](Rig& rig) { rig.host.FailCheck(1); },
       "check dnsmasq hosts and DHCP hosts for default: dnsmasq --test --conf-file=- failed: "
       "exit status 1: bad line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({rig.Served()})));
    const std::string pid = rig.Pid();
    c.arrange(rig);
    auto applied = rig.manager.ApplyDNSMasqSet(
        kCtx, Rig::Set({rig.Served("address=/ads.test/#\n", c.new_hosts, c.new_dhcp)}));
    EXPECT_EQ(rig.Pid(), pid);
    if (c.error.empty()) {
      ASSERT_TRUE(applied) << applied.error().Text();
      EXPECT_EQ(ReadFile(HostsFile(rig)), c.new_hosts);
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), c.error);
    EXPECT_EQ(ReadFile(HostsFile(rig)), hosts);
    EXPECT_EQ(rig.Files(DHCPDir(rig)), std::vector<std::string>{"dhcp-hosts"});
    EXPECT_EQ(ReadFile(DHCPDir(rig) + "/dhcp-hosts"), lease);
    EXPECT_TRUE(rig.manager.ArtifactInForce(Rig::Set({rig.Served()})));
  }
}

// The served instance restarting on a new block list hands its DNS to a second instance on
// the new texts first, and takes it back once it runs again: the second instance's text has
// no DHCP, its own port and the new list, which lies beside the old one until the restart.
TEST(ApplyDNSMasqSet, ARestartHandsItsDNSToASecondInstanceMeanwhile) {
  Rig rig(/*turnover=*/true);
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({rig.Served()})));
  std::ofstream(rig.Make("default").lease_path) << "";
  const std::string before = rig.Pid();
  rig.events.Clear();
  const Artifact next = Rig::Set({rig.Served("address=/ads.test/#\naddress=/new.test/#\n")});
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, next));
  EXPECT_EQ(Named(rig, before),
            (Events{"check", "start turnover-vantel-dnsmasq.conf", "over lan0", "kill M",
                    "start vantel-dnsmasq.conf", "back", "kill 1001"}));
  EXPECT_EQ(rig.asked_room.size(), 1U);
  // What it was started on.
  const std::string text = rig.host.Checked().empty() ? "" : rig.host.Checked().back();
  EXPECT_NE(text.find("address=/new.test/#\n"), std::string::npos);
  EXPECT_EQ(text.find("conf-file="), std::string::npos);
  EXPECT_NE(text.find("host-record=nas,nas.lan,10.0.0.5\n"), std::string::npos);
  EXPECT_EQ(ReadFile(rig.Shared().blocked), "address=/ads.test/#\naddress=/new.test/#\n");
  // Nothing of the second instance is left, nor a backup.
  EXPECT_EQ(rig.Files(), (std::vector<std::string>{"vantel-dnsmasq.blocked", "vantel-dnsmasq.conf",
                                                   "vantel-dnsmasq.leases", "vantel-dnsmasq.pid"}));
  EXPECT_EQ(rig.Files(rig.share),
            (std::vector<std::string>{"vantel-dnsmasq.dhcp-hosts.d", "vantel-dnsmasq.hosts.d"}));
  EXPECT_EQ(rig.log
                .Matching("reason=\"its block list changed\" dns_meanwhile=\"answered by a "
                          "second instance on port 10053\"")
                .size(),
            1U);
  EXPECT_TRUE(rig.manager.ArtifactInForce(next));
}

// The second instance's text: the first one's DNS alone, on its own port and pid file, and
// its block list from the file it is given; it asks for the DHCP clients' names where the
// first one does.
TEST(TurnoverText, IsTheDNSOfTheNewText) {
  const std::string main =
      "# Generated\nbogus-priv\nbind-dynamic\npid-file=/r/m.pid\nleasefile-ro\n"
      "hostsdir=/s/h.d\ndomain=lan\nserver=//127.0.0.1#10054\nserver=/lan/127.0.0.1#10054\n"
      "conf-file=/r/m.blocked\nenable-ra\ninterface=lan0\nlisten-address=10.0.0.1\n"
      "dhcp-range=set:lan_x5fv6,::,constructor:lan0,slaac,64,12h\ncname=a.lan,b.lan\n";
  EXPECT_EQ(detail::TurnoverText(main, {.pid = "/r/t.pid",
                                        .port = 10053,
                                        .blocked = "/r/m.blocked",
                                        .blocked_from = "/r/m.blocked.x.tmp"}),
            "# Generated\nbogus-priv\nbind-dynamic\nhostsdir=/s/h.d\ndomain=lan\n"
            "server=//127.0.0.1#10054\nserver=/lan/127.0.0.1#10054\n"
            "conf-file=/r/m.blocked.x.tmp\ninterface=lan0\nlisten-address=10.0.0.1\n"
            "cname=a.lan,b.lan\npid-file=/r/t.pid\nport=10053\n");
}

// Where the second instance cannot serve (no room for it, the firewall refuses the turnover,
// its networks change), the restart is a plain one, logged with the reason, and nothing of
// the second instance is left.
TEST(ApplyDNSMasqSet, WithoutASecondInstanceTheRestartIsAPlainOne) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string interface;
    Events events;
    std::string reason;
  };
  const Case cases[] = {
      {"no room",
       [](Rig& rig) { rig.room = false; },
       "lan0",
       {"check", "kill M", "start vantel-dnsmasq.conf"},
       "none: not enough memory for a second instance: it needs 9 MiB"},
      {"the firewall refuses",
       [](Rig& rig) { rig.turn.fail_over = true; },
       "lan0",
       {"check", "start turnover-vantel-dnsmasq.conf", "over lan0", "back", "kill 1001", "kill M",
        "start vantel-dnsmasq.conf"},
       "none: the firewall: nft: no such set"},
      {"its networks changed",
       [](Rig&) {},
       "lan1",
       {"check", "kill M", "start vantel-dnsmasq.conf"},
       "none: its networks changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(/*turnover=*/true);
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({rig.Served()})));
    const std::string before = rig.Pid();
    c.arrange(rig);
    rig.events.Clear();
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(
        kCtx, Rig::Set({rig.Served("address=/other.test/#\n", "10.0.0.5 nas nas.lan\n",
                                   "02:00:00:00:00:05,nas,10.0.0.5,infinite\n", c.interface)})));
    EXPECT_EQ(Named(rig, before), c.events);
    // Said when it starts without one, and in its record of the restart.
    EXPECT_EQ(rig.log.Matching("\"" + c.reason + "\"").size(), 2U) << rig.log.Lines().back();
    EXPECT_FALSE(fs::exists(rig.run + "/turnover-vantel-dnsmasq.conf"));
    EXPECT_EQ(rig.host.Processes().size(), 1U);
  }
}

// A restart that fails while the second instance answers puts the old texts back and the old
// instance with them, and only then takes the DNS back from the second instance.
TEST(ApplyDNSMasqSet, AFailedRestartPutsTheOldInstanceBackBeforeTheDNSReturns) {
  Rig rig(/*turnover=*/true);
  const Instance served = rig.Served();
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({served})));
  const std::string before = rig.Pid();
  rig.events.Clear();
  rig.host.FailStartOnce(served.config_path);
  Instance next = rig.Served("address=/other.test/#\n", "10.0.0.6 nas nas.lan\n", "");
  next.config = next.config.str() + "cname=a.lan,nas.lan\n";
  auto applied = rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({next}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            "start managed dnsmasq instance default: dnsmasq --conf-file=" + served.config_path +
                " failed: exit status 1: address in use; previous dnsmasq state restored");
  EXPECT_EQ(Named(rig, before), (Events{"check", "start turnover-vantel-dnsmasq.conf", "over lan0",
                                        "kill M", "start vantel-dnsmasq.conf",
                                        "start vantel-dnsmasq.conf", "back", "kill 1001"}));
  EXPECT_EQ(ReadFile(served.config_path), served.config.str());
  EXPECT_EQ(ReadFile(rig.Shared().blocked), served.blocked.str());
  EXPECT_EQ(ReadFile(HostsFile(rig)), served.hosts.str());
  EXPECT_EQ(ReadFile(DHCPDir(rig) + "/dhcp-hosts"), served.dhcp_hosts.str());
  EXPECT_EQ(rig.Files(), (std::vector<std::string>{"vantel-dnsmasq.blocked", "vantel-dnsmasq.conf",
                                                   "vantel-dnsmasq.pid"}));
  EXPECT_TRUE(rig.manager.ArtifactInForce(Rig::Set({served})));
}

// A restart writes every file it needs aside before it stops anything: one that cannot be
// written (here past the file size limit, as on a full /run) leaves the instance running on
// its files, nothing aside and no backup behind, and says why; once it can be written, the
// same change goes through.
TEST(ApplyDNSMasqSet, AWriteThatFailsStopsNothing) {
  Rig rig(/*turnover=*/true);
  const Instance served = rig.Served();
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({served})));
  const std::string before = rig.Pid();
  const std::vector<std::string> files = rig.Files();
  std::string list;
  for (int i = 0; i < 2000; ++i) list += "address=/ads" + std::to_string(i) + ".test/#\n";
  const Artifact next = Rig::Set({rig.Served(list)});
  rig.events.Clear();
  {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto applied = rig.manager.ApplyDNSMasqSet(kCtx, next);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().Text().starts_with("write dnsmasq files for default: "))
        << applied.error().Text();
  }
  EXPECT_EQ(Named(rig, before), (Events{"check"}));
  EXPECT_EQ(rig.Pid(), before);
  EXPECT_EQ(rig.Files(), files);
  EXPECT_EQ(ReadFile(rig.Shared().blocked), served.blocked.str());
  EXPECT_EQ(rig.Files(rig.Shared().hosts_dir), std::vector<std::string>{"hosts"});
  EXPECT_TRUE(rig.manager.ArtifactInForce(Rig::Set({served})));
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, next));
  EXPECT_TRUE(rig.manager.ArtifactInForce(next));
}

// A turnover a killed daemon left (its second instance, its files, the firewall's set filled)
// is ended before anything else of dnsmasq, even when what runs is in force; a daemon that
// finds none asks the firewall once.
TEST(ApplyDNSMasqSet, ATurnoverLeftBehindIsEndedFirst) {
  struct Case {
    const char* name;
    bool second;  // its process and files
    bool set;     // the firewall's set filled
    Events events;
  };
  const Case cases[] = {
      {"the second instance answering", true, false, {"back", "kill T"}},
      {"turned over to it", true, true, {"back", "kill T"}},
      {"the set alone", false, true, {"back"}},
      {"nothing", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(/*turnover=*/true);
    const Artifact served = Rig::Set({rig.Served()});
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, served));
    const std::string conf = rig.run + "/turnover-vantel-dnsmasq.conf";
    std::string second;
    if (c.second) {
      std::ofstream(conf) << "pid-file=" << rig.run << "/turnover-vantel-dnsmasq.pid\nport=10053\n";
      ASSERT_TRUE(rig.host.Run(kCtx, {.name = "dnsmasq",
                                      .args = {"--conf-file=" + conf},
                                      .lifetime = executil::Lifetime::kStartsDaemon}));
      second = ReadFile(rig.run + "/turnover-vantel-dnsmasq.pid");
      second = second.substr(0, second.find('\n'));
    }
    rig.turn.over = c.set;
    rig.events.Clear();
    auto again = rig.Again();
    ASSERT_TRUE(again->ApplyDNSMasqSet(kCtx, served));
    Events events = rig.events.All();
    for (std::string& event : events) {
      if (!second.empty() && event == "kill " + second) event = "kill T";
    }
    EXPECT_EQ(events, c.events);
    EXPECT_FALSE(rig.turn.over);
    EXPECT_FALSE(fs::exists(conf));
    EXPECT_EQ(rig.host.Processes().size(), 1U);
    EXPECT_TRUE(again->ArtifactInForce(served));
  }
}

// A second instance that ends while the router's DNS is turned over to it is noticed at once:
// DNS goes back to the first instance before it is stopped, and the restart goes on as a
// plain one.
TEST(ApplyDNSMasqSet, ASecondInstanceThatEndsTurnsTheDNSBackAtOnce) {
  Rig rig(/*turnover=*/true, /*drain=*/std::chrono::milliseconds(300));
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({rig.Served()})));
  const std::string before = rig.Pid();
  rig.turn.on_over = [&] {
    const std::string pid = ReadFile(rig.run + "/turnover-vantel-dnsmasq.pid");
    rig.host.Kill(std::stoll(pid));
  };
  rig.events.Clear();
  const Artifact next = Rig::Set({rig.Served("address=/other.test/#\n")});
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, next));
  EXPECT_EQ(Named(rig, before), (Events{"check", "start turnover-vantel-dnsmasq.conf", "over lan0",
                                        "back", "kill M", "start vantel-dnsmasq.conf"}));
  EXPECT_EQ(rig.log.Matching("msg=\"second dnsmasq instance ended during a turnover\"").size(), 1U);
  EXPECT_TRUE(rig.manager.ArtifactInForce(next));
}

// The DHCP instance beside the default one starts first when both restart: its DHCP waits
// only for a start without the block list, while the second instance answers the default
// one's DNS.
TEST(ApplyDNSMasqSet, TheDHCPInstanceStartsBeforeTheDefaultOne) {
  Rig rig(/*turnover=*/true);
  Instance dhcp = rig.Make("dhcp");
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({rig.Served(), dhcp})));
  const std::string before = rig.Pid();
  rig.events.Clear();
  Instance served = rig.Served("address=/other.test/#\n");
  served.config = served.config.str() + "cname=a.lan,nas.lan\n";
  Instance dhcp_next = rig.Make("dhcp", "", "two");
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({served, dhcp_next})));
  Events events = Named(rig, before);
  std::erase_if(events, [](const std::string& e) { return e.starts_with("kill "); });
  EXPECT_EQ(events, (Events{"check", "check", "start turnover-vantel-dnsmasq.conf", "over lan0",
                            "start vantel-dnsmasq-dhcp.conf", "start vantel-dnsmasq.conf", "back"}));
}

// A long block list is checked in slices of whole lines, each small beside the list, the
// first with the main text: together they are the list, and what one check reads is what
// the memory estimate counts.
TEST(ApplyDNSMasqSet, ChecksALongBlockListInSlices) {
  config::Config config;
  config::NetworkConfig lan;
  lan.id = "lan";
  lan.interface.name = "lan0";
  lan.interface.role = "lan";
  lan.interface.mode = "static";
  lan.interface.address = "10.0.0.1/24";
  config.networks = {lan};
  config.dns.shield.enabled = true;
  std::vector<std::string> names;
  for (int i = 0; i < 120000; ++i) names.push_back("n" + std::to_string(i) + ".feed.example");
  config.dns.shield.managed_blocked_domains = names;
  auto rendered = Render(config);
  ASSERT_TRUE(rendered) << rendered.error().Text();
  Rig rig;
  Instance served = rig.Served(rendered->instances.at(0).blocked.str());
  served.blocked = rendered->instances.at(0).blocked;  // made from the names, as rendered
  const RestartBytes restart = rig.manager.RestartOf(Rig::Set({served}));
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(kCtx, Rig::Set({served})));
  const std::vector<std::string> checked = rig.host.Checked();
  ASSERT_GE(checked.size(), 3U);
  EXPECT_NE(checked.front().find("# served\n"), std::string::npos);
  std::string list;
  size_t most = 0;
  for (size_t i = 0; i < checked.size(); ++i) {
    most = std::max(most, checked[i].size());
    list += i == 0 ? checked[i].substr(checked[i].find("address=/")) : checked[i];
  }
  const std::string whole = served.blocked.str();
  EXPECT_EQ(list.substr(0, whole.size()), whole);
  EXPECT_LE(most, (size_t{2} << 20) + 4096);
  EXPECT_EQ(restart.check_bytes, most);
}

}  // namespace
}  // namespace corvane::dnsmasq
