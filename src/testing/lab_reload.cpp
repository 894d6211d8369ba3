// The changes a live router's supervised daemons take in place, measured from the LAN.
#include "testing/lab_reload.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/config.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "testing/detail/lab_process.h"
#include "testing/lab_api.h"
#include "testing/lab_config.h"
#include "testing/lab_daemon.h"
#include "testing/lab_supervised.h"
#include "testing/netns_lab.h"
#include "testing/read_file.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Resolves inside the router's namespace, since LabAPI is built with lab.router(); the test's own
// loopback is not involved.
constexpr std::string_view kAPI = "http://127.0.0.1:8088";
constexpr std::string_view kRouter = "10.77.0.1";
// The virtual address of VRID 51, contested by the router and the backup keepalived. It is
// distinct from kRouter, the address the resolver probes are sent to.
constexpr std::string_view kGateway = "10.77.0.254";
constexpr std::string_view kSecondGateway = "10.77.0.253";
// Serves both as the added DNS upstream and as the added NTP server, and is the text searched for
// in what the daemons list.
constexpr std::string_view kSecondUpstream = "192.0.2.3";
constexpr std::string_view kCachedName = "cached.example.net";
constexpr std::chrono::milliseconds kUpstreamDelay{30};

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// as the search would then stay at one position and never end.
size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Polls `holds` every 100 ms for at most `limit`.
bool WaitFor(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  // The condition is tried before the clock is looked at, so it runs at least once even with a
  // limit of zero. The wait can overrun the limit by one sleep and one evaluation.
  const auto deadline = Clock::now() + limit;
  while (!holds()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Plans, applies and, when it waits for it, confirms `c`, into `step`.
void Apply(const LabAPI& api, const config::Config& c, ReloadStep& step) {
  // The measured time runs from before the request to after the confirmation, when there is one,
  // so api_seconds covers both round trips.
  const auto begun = Clock::now();
  auto answer = api.Apply(config::EncodeCompact(c), "reload: " + step.name);
  // A failure leaves its text in step.effect. The callers take an empty effect as "applied" and
  // only then look at whether the change took hold, so the text written here survives into the
  // report.
  if (!answer) {
    step.effect = answer.error().Text();
    return;
  }
  step.status = answer->status;
  // Returns before api_seconds is written: a refused change carries a status and the start of the
  // body, but no duration.
  if (answer->status != 200) {
    step.effect =
        base::Sprintf("status %d: %s", int64_t{answer->status}, answer->body.substr(0, 400));
    return;
  }
  // The jq alternative turns a missing or null field into "false", so an answer that mentions no
  // pending confirmation is not confirmed.
  auto pending = LabAPI::Jq(answer->body, ".pending_confirmation.active // false");
  if (pending && *pending == "true") {
    auto confirmed = api.Post("/v1/router/config/confirm", "{}");
    // The status stays 200 here; the text in effect is what tells this step from one that
    // succeeded.
    if (!confirmed || confirmed->status != 200) step.effect = "the confirmation failed";
  }
  step.api_seconds = std::chrono::duration<double>(Clock::now() - begun).count();
}

// Reads the pid file from the directory of the host that stands for the daemon's /run, so `path`
// starts with a slash and leaves /run out. A file that cannot be read gives 0.
int64_t PidIn(const RouterLab& lab, const std::string& path) {
  return supervise::ReadPIDFile(LabDaemon::HostDir(lab, "/run") + path).value_or(0);
}

// ---- VRRP: the router and a plain keepalived as its backup on the LAN segment.

config::Config VRRPConfig(bool second, int64_t second_interval_ms) {
  // Each call builds a whole configuration, not a difference: a group is removed by applying one
  // that does not contain it.
  config::Config c = LabRouterConfig(0);
  c.system.hostname = "reload";
  auto group = [](std::string id, int64_t vrid, std::string_view vip, int64_t interval) {
    config::VRRPGroup g;
    g.id = std::move(id);
    g.enabled = true;
    g.network_id = "lan";
    g.vrid = vrid;
    // Above the backup's 100, so the router wins the election for the gateway address while it
    // advertises.
    g.priority = 150;
    g.advert_interval_ms = interval;
    g.virtual_ips = {std::string(vip)};
    return g;
  };
  // The gateway's group is the same in every configuration of this scenario, so a gateway that
  // moves during a step was disturbed by a change to the other group.
  c.ha.vrrp = {group("lan", 51, kGateway, 1000)};
  // The interval is used only for the second group; callers that leave the group out pass 0.
  if (second) c.ha.vrrp.push_back(group("guest", 52, kSecondGateway, second_interval_ms));
  return c;
}

// keepalived on the peer's eth0 in the foreground, its log in `log`.
std::expected<pid_t, base::Error> StartBackup(const RouterLab& lab, const Netns& peer,
                                              const std::string& log) {
  const std::string dir = lab.dir() + "/backup";
  fs::create_directories(dir);
  const std::string conf = dir + "/keepalived.conf";
  // The VRID of 51 and the interval of one second match the router's first group, as both must
  // speak for the same virtual router. The lower priority and nopreempt keep this side from
  // claiming the address while the router advertises it.
  std::ofstream(conf) << "global_defs {\n    router_id lab-backup\n}\n\n"
                         "vrrp_instance VI_gateway {\n    state BACKUP\n    interface eth0\n"
                         "    virtual_router_id 51\n    priority 100\n    advert_int 1\n"
                         "    nopreempt\n    virtual_ipaddress {\n        "
                      << kGateway << "/24 dev eth0\n    }\n}\n";
  return detail::StartLabServer("start the backup keepalived", peer, [&] {
    // The descriptor itself closes at exec, while the copies made by dup2 do not inherit
    // close-on-exec and stay open as keepalived's output.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Leaves through _exit so that the child runs none of the exit handlers and flushes none of
    // the stdio buffers it got from the test. 126 marks a failed redirection, 127 a failed exec.
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    // Pid files in the backup's own directory keep this keepalived apart from the one the router's
    // daemon runs on the same host.
    const std::string pid = "--pid=" + dir + "/keepalived.pid";
    const std::string vrrp_pid = "--vrrp_pid=" + dir + "/vrrp.pid";
    ::execlp("keepalived", "keepalived", "--dont-fork", "--log-console", "--log-detail", "-P", "-f",
             conf.c_str(), pid.c_str(), vrrp_pid.c_str(), nullptr);
    ::_exit(127);
  });
}

// The LAN client's MAC of the gateway, "" while it has none.
std::string GatewayMAC(const RouterLab& lab) {
  auto out = lab.lan().Run({"ip", "neigh", "show", std::string(kGateway), "dev", "br0"});
  if (!out) return "";
  const std::vector<std::string_view> fields = base::Fields(out->output);
  const auto at = std::ranges::find(fields, std::string_view("lladdr"));
  return at != fields.end() && at + 1 != fields.end() ? std::string(*(at + 1)) : "";
}

bool RouterHolds(const RouterLab& lab, std::string_view address) {
  auto out = lab.router().Run({"ip", "-o", "-4", "addr", "show", "dev", "lan0"});
  return out && out->output.find(" " + std::string(address) + "/") != std::string::npos;
}

// An error return means the scenario could not be set up or the ping not started. A change the API
// refuses does not end the run: it is recorded in its step and the next one follows.
base::Status RunVRRP(const ReloadOptions& options, ReloadRun& out) {
  auto started = RouterLab::Start();
  if (!started) return std::unexpected(started.error());
  RouterLab& lab = **started;
  if (auto run = PrepareLabRun(lab); !run) return run;
  auto peer = lab.AddLanPeer(0);
  if (!peer) return std::unexpected(peer.error());
  if (auto client = lab.lan().AddAddress("br0", std::string(kLabLANHost) + "/24"); !client) {
    return client;
  }
  auto daemon = StartLiveLabDaemon(lab, options.daemon);
  if (!daemon) return std::unexpected(daemon.error());
  const LabAPI api(lab.router(), std::string(kAPI), 120s);
  // The variable shares its name with the namespace, yet base::Errorf below still compiles,
  // because lookup before "::" ignores variables. This step is not added to the report.
  ReloadStep base{.scenario = "vrrp", .name = "base"};
  Apply(api, VRRPConfig(false, 0), base);
  // The router must hold the gateway before the backup starts, so that the backup finds a master
  // with a higher priority already advertising.
  if (base.status != 200 || !WaitFor([&] { return RouterHolds(lab, kGateway); }, 10s)) {
    return std::unexpected(base::Errorf("the router is not the master: %s", base.effect));
  }
  const std::string log = lab.dir() + "/backup.log";
  auto backup = StartBackup(lab, **peer, log);
  if (!backup) return std::unexpected(backup.error());
  lab.Own(*backup);
  // Waiting for this first line also puts it in the log before any step counts transitions;
  // otherwise the backup's own start could be taken for a reaction to the first change.
  if (!WaitFor([&] { return ReadAll(log).find("Entering BACKUP STATE") != std::string::npos; },
               10s)) {
    return std::unexpected(base::Error("the backup keepalived did not start: " + ReadAll(log)));
  }
  // The order matters, as each configuration is applied on top of the one before: the group is
  // added, altered, then removed, which ends at the base configuration again.
  const struct {
    const char* name;
    config::Config config;
    bool second;  // whether the router holds the second address afterwards
  } steps[] = {{"add a second VRRP group (VRID 52)", VRRPConfig(true, 1000), true},
               {"its advert interval 1 s -> 0.5 s", VRRPConfig(true, 500), true},
               {"remove the added group", VRRPConfig(false, 0), false}};
  for (const auto& s : steps) {
    ReloadStep step{.scenario = "vrrp", .name = s.name, .daemon = "keepalived"};
    step.pid_before = PidIn(lab, "/vantel-router/vrrp/keepalived.pid");
    // Covers every state the backup enters, MASTER and BACKUP alike. A takeover that is handed
    // back therefore adds two to the step's transitions.
    const size_t mark = Count(ReadAll(log), "(VI_gateway) Entering");
    // The number of steps recorded so far makes the file name unique within the run.
    const std::string ping_out = lab.dir() + "/ping-" + std::to_string(out.steps.size()) + ".out";
    auto ping = LabPing::Start(lab.lan(), std::string(kGateway), ping_out, 20ms);
    if (!ping) return std::unexpected(ping.error());
    // A second of pings before the change lets the client resolve the gateway, giving the MAC
    // comparison below its starting point.
    std::this_thread::sleep_for(1s);
    std::string mac = GatewayMAC(lab);
    // Taken before the change is applied, so the time the API needs counts towards the 5 and 8
    // seconds below.
    const auto applied = Clock::now();
    Apply(api, s.config, step);
    // Long enough for the backup to take over, were the router to give the address up.
    bool held = false;
    // A backup of priority 100 takes over after about 3 x 1 s + 156/256 s = 3.6 s of silence, so
    // the watch lasts at least 5 s even when the change is seen at once. Seen at 6 s, the loop
    // ends there; never seen, it ends at 8 s.
    while (Clock::now() - applied < 8s && !(held && Clock::now() - applied >= 5s)) {
      // Once the expected state was seen, `held` stays true and the address is not looked up
      // again.
      held = held || RouterHolds(lab, kSecondGateway) == s.second;
      // An empty reading is skipped and the last known MAC kept, so A, "", A is no move, while A,
      // B, A is two. The first MAC learnt, when there was none before, is not a move either.
      if (std::string now = GatewayMAC(lab); !now.empty() && now != mac) {
        if (!mac.empty()) ++step.gateway_moves;
        mac = now;
      }
      std::this_thread::sleep_for(100ms);
    }
    // Only a change that went through gets this text; an error from Apply is kept, and in_effect
    // is left as it was.
    if (step.effect.empty()) {
      step.in_effect = held;
      step.effect = std::string(s.second ? "the router holds " : "the router gave up ") +
                    std::string(kSecondGateway);
    }
    auto result = ping->Stop();
    if (result) step.pings = *result;
    step.pid_after = PidIn(lab, "/vantel-router/vrrp/keepalived.pid");
    step.transitions = static_cast<int64_t>(Count(ReadAll(log), "(VI_gateway) Entering") - mark);
    out.steps.push_back(step);
  }
  // Collected before SIGTERM, so what the daemon prints while shutting down is not part of the
  // output.
  out.output += (*daemon)->Out();
  (*daemon)->Signal(SIGTERM);
  (void)(*daemon)->Wait(30s);
  return {};
}

// ---- DNS and NTP: unbound with two WAN upstreams, chronyd serving the LAN.

config::Config ResolverConfig(bool second_dns, bool second_ntp) {
  config::Config c = LabRouterConfig(0);
  c.system.hostname = "reload";
  // The address at the far end of the first WAN link, where the first lab DNS server listens. It
  // stays first in both lists, so a step only adds or removes the second entry.
  const std::string first = RouterLab::WanLink(0).peer_v4;
  c.dns.upstream_servers = {first};
  if (second_dns) c.dns.upstream_servers.emplace_back(kSecondUpstream);
  // DNS64 puts unbound in front of the upstreams.
  c.nat.nat64.enabled = true;
  c.nat.nat64.interface = "wan";
  c.nat.nat64.ipv4_address = "192.168.255.1";
  c.nat.nat64.ipv4_pool = "192.168.255.0/24";
  c.services.ntp.enabled = true;
  c.services.ntp.interfaces = {"lan"};
  c.services.ntp.upstream_servers = {first};
  if (second_ntp) c.services.ntp.upstream_servers.emplace_back(kSecondUpstream);
  return c;
}

// What the host has before the daemon starts: a trust anchor of a zone nobody asks for
// (the lab's upstreams sign nothing, so none for the root) and chronyd told not to steer
// the clock, through a wrapper first on the daemon's search path.
base::Status PrepareResolverHost(const RouterLab& lab) {
  const std::string anchor_dir = LabDaemon::HostDir(lab, "/var/lib") + "/unbound";
  fs::create_directories(anchor_dir);
  std::ofstream(anchor_dir + "/root.key")
      << "anchor.example. 3600 IN DS 12345 8 2 "
         "0000000000000000000000000000000000000000000000000000000000000000\n";
  executil::ProcessRunner runner;
  // Needs a user named unbound on the host; without one chown fails and the scenario ends before
  // the daemon is started.
  if (auto owned = runner.Run(base::Context::Background(),
                              {.name = "chown", .args = {"-R", "unbound", anchor_dir}});
      !owned) {
    return std::unexpected(owned.error());
  }
  const std::string bin = lab.dir() + "/bin";
  fs::create_directories(bin);
  // The absolute path keeps the wrapper from finding itself on the search path, and exec keeps the
  // process id, so the pid the daemon started is chronyd's own.
  std::ofstream(bin + "/chronyd") << "#!/bin/sh\nexec /usr/sbin/chronyd -x \"$@\"\n";
  fs::permissions(bin + "/chronyd", fs::perms::owner_all);
  return {};
}

// Both logs are joined because unbound may put a question to either upstream once two are
// configured.
std::string UpstreamQueries(const RouterLab& lab) {
  return ReadAll(lab.dir() + "/upstream-1.log") + ReadAll(lab.dir() + "/upstream-2.log");
}

// `dig` of the cached name at unbound itself, in the router namespace.
bool CachedNameAnswers(const RouterLab& lab) {
  auto out = lab.router().Run({"dig", "@127.0.0.1", "-p", "5335", "+short", "+time=1", "+tries=2",
                               std::string(kCachedName), "A"});
  // The whole output must be this one address; an error line from dig or a further record makes it
  // false.
  return out && out->output == "198.51.100.80\n";
}

// unbound's root forwarders and chronyd's sources, through their sockets in the daemon's /run.
std::string Listed(const RouterLab& lab, const std::vector<std::string>& argv) {
  // The replacement of /run makes the socket paths in `argv` lead to the sockets of the daemon
  // under test instead of the host's. `argv` must hold at least the program's name.
  auto out = lab.RunInRouter(
      [&]() -> std::expected<std::string, base::Error> {
        executil::ProcessRunner runner;
        auto ran = runner.Run(base::Context::Background(),
                              {.name = argv[0],
                               .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                               .timeout = 10s});
        if (!ran) return std::unexpected(ran.error());
        return ran->output;
      },
      {{"/run", LabDaemon::HostDir(lab, "/run")}});
  // The "error: " prefix is relied on by RunResolvers, which recognises a failed unbound-control
  // by it.
  return out ? *out : "error: " + out.error().Text();
}

base::Status StartUpstreams(RouterLab& lab) {
  // The TTLs carry the measurement. An hour keeps the cached name in unbound's cache for the
  // steps, so a new upstream query for it means the cache was lost. Zero sends the probed names
  // upstream again, so the probes exercise the forwarders and not the cache.
  const std::vector<LabDNSRecord> records = {
      {.name = std::string(kCachedName), .address = "198.51.100.80", .ttl = 3600},
      {.name = "probe1.example.net", .address = "198.51.100.81", .ttl = 0},
      {.name = "probe2.example.net", .address = "198.51.100.82", .ttl = 0},
      // The trust anchor's zone: its key asked for is answered at once, with none.
      {.name = "anchor.example", .address = "198.51.100.90", .ttl = 0}};
  // A round trip away, longer than the LAN client waits between its queries: the resolver
  // is answering some at any time, the change's moment included.
  if (auto first = lab.StartWanDNSOn(records, 0, RouterLab::WanLink(0).peer_v4,
                                     lab.dir() + "/upstream-1.log", kUpstreamDelay);
      !first) {
    return first;
  }
  // Gives the same records as the first upstream, so an answer is right whichever of the two it
  // came from.
  return lab.StartWanDNSOn(records, 0, std::string(kSecondUpstream), lab.dir() + "/upstream-2.log",
                           kUpstreamDelay);
}

// The addresses must agree with the records in StartUpstreams, or the prober counts good answers
// as wrong.
std::vector<ProbedName> ProbedNames() {
  return {{"probe1.example.net", "198.51.100.81"}, {"probe2.example.net", "198.51.100.82"}};
}

// The names of `during` not all answered right.
std::string NamesMissed(const ProbeCounts& during) {
  const std::vector<ProbedName> names = ProbedNames();
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The counters follow the order in which the names were given to the prober, so both must come
    // from ProbedNames(), which may list at most kMaxProbedNames.
    const NameProbes& n = during.names[i];
    if (n.unanswered == 0 && n.wrong == 0) continue;
    out += base::Sprintf("%s%s %d/%d unanswered, %d wrong", out.empty() ? "" : ", ", names[i].name,
                         n.unanswered, n.sent, n.wrong);
  }
  return out;
}

// One step of the resolver scenario: `kind` counts the step's probes, `daemon` its pid.
void ResolverStep(const RouterLab& lab, const LabAPI& api, LabProber& prober, ReloadStep step,
                  const config::Config& c, const std::function<bool()>& effect, bool listed,
                  ReloadRun& out) {
  const bool dns = step.scenario == "dns";
  const std::string pid_path =
      dns ? "/vantel-router/unbound/vantel-unbound.pid" : "/vantel-router/ntp/vantel-chronyd.pid";
  step.pid_before = PidIn(lab, pid_path);
  // The baseline for the cache check at the end of the step: how often the upstreams had been
  // asked for the name before the change.
  const size_t asked = Count(UpstreamQueries(lab), "query[A] " + std::string(kCachedName));
  // Subtracting two readings takes the longest hole and slowest answer from the later one as they
  // stand. Without the reset, a step would report the worst figures of the steps before it.
  prober.ResetWorst();
  const ProbeCounts before = prober.Counts();
  Apply(api, c, step);
  std::this_thread::sleep_for(1s);  // what the change left behind it, counted too
  // Read before the wait for the effect, which can last 5 s and would add probes that say nothing
  // about the change.
  const ProbeCounts during = prober.Counts() - before;
  step.probes = dns ? during.dns : during.ntp;
  if (dns) step.names_missed = NamesMissed(during);
  step.pid_after = PidIn(lab, pid_path);
  if (step.effect.empty()) {
    step.in_effect = WaitFor(effect, 5s);
    // Names the expected outcome whether or not it came about; in_effect decides if
    // FormatReloadStep puts "NOT" in front.
    step.effect = std::string(kSecondUpstream) + (listed ? " listed by " : " gone from ") +
                  (dns ? "unbound's forwarders" : "chronyd's sources");
  }
  if (dns) {
    // The query must come before the recount. With the cache gone, unbound can still answer, but
    // by asking an upstream: a baseline of 1 becomes 2 and the comparison fails.
    step.cache_kept = CachedNameAnswers(lab) &&
                      Count(UpstreamQueries(lab), "query[A] " + std::string(kCachedName)) == asked;
  }
  out.steps.push_back(std::move(step));
}

base::Status RunResolvers(const ReloadOptions& options, ReloadRun& out) {
  auto started = RouterLab::Start();
  if (!started) return std::unexpected(started.error());
  RouterLab& lab = **started;
  if (auto run = PrepareLabRun(lab); !run) return run;
  if (auto host = PrepareResolverHost(lab); !host) return host;
  if (auto upstreams = StartUpstreams(lab); !upstreams) return upstreams;
  if (auto client = AddLabLANHost(lab); !client) return client;
  // The wrapper's directory comes first in PATH, so a daemon that looks chronyd up by name gets
  // the one that leaves the clock alone.
  auto daemon = StartLiveLabDaemon(lab, options.daemon,
                                   {"PATH=" + lab.dir() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
  if (!daemon) return std::unexpected(daemon.error());
  const LabAPI api(lab.router(), std::string(kAPI), 120s);
  ReloadStep base{.scenario = "dns", .name = "base"};
  Apply(api, ResolverConfig(false, false), base);
  // Waiting for the answer also fills the cache: the name has to be in it before the first step
  // can tell whether it was kept.
  if (base.status != 200 || !WaitFor([&] { return CachedNameAnswers(lab); }, 10s)) {
    return std::unexpected(base::Errorf("unbound does not answer: %s %s", base.effect,
                                        (*daemon)->Out().substr(0, 2000)));
  }
  // The empty client address and MAC list leave DHCP out of the probing. The DNS queries run even
  // when only "ntp" was asked for.
  auto prober = LabProber::Start(lab, {.lan = 0,
                                       .server = std::string(kRouter),
                                       .names = ProbedNames(),
                                       .client_address = "",
                                       .client_mac = "",
                                       .discover_macs = {},
                                       .ntp = options.scenarios.find("ntp") != std::string::npos,
                                       .interval = 20ms,
                                       .timeout = 200ms});
  if (!prober) return std::unexpected(prober.error());
  std::this_thread::sleep_for(1s);
  const std::vector<std::string> forwards = {
      "unbound-control", "-c", "/run/vantel-router-unbound/vantel-unbound.conf", "list_forwards"};
  const std::vector<std::string> sources = {"chronyc", "-h", "/run/chrony/chronyd.sock", "-c", "-N",
                                            "sources", "-a"};
  // A daemon without unbound's control socket (the build before) shows its file instead.
  auto listed = [&](const std::vector<std::string>& argv, bool want) {
    // `argv` and `want` are copied because the returned function runs after this call has ended;
    // the lab is captured by reference and outlives the steps.
    return [&, argv, want] {
      std::string seen = Listed(lab, argv);
      if (seen.starts_with("error: ") && argv[0] == "unbound-control") {
        seen =
            ReadAll(LabDaemon::HostDir(lab, "/run") + "/vantel-router/unbound/vantel-unbound.conf");
      }
      return (seen.find(kSecondUpstream) != std::string::npos) == want;
    };
  };
  // Each pair of steps ends at the base configuration, so either scenario can be skipped and the
  // other still starts from the same state. `argv` refers to the two vectors above, which must
  // live as long as the table.
  const struct {
    const char* scenario;
    const char* name;
    const char* daemon;
    config::Config config;
    const std::vector<std::string>& argv;
    bool second;
  } steps[] = {
      {"dns", "add a DNS upstream", "unbound", ResolverConfig(true, false), forwards, true},
      {"dns", "remove it", "unbound", ResolverConfig(false, false), forwards, false},
      {"ntp", "add an NTP server", "chronyd", ResolverConfig(false, true), sources, true},
      {"ntp", "remove it", "chronyd", ResolverConfig(false, false), sources, false}};
  for (const auto& s : steps) {
    if (options.scenarios.find(s.scenario) == std::string::npos) continue;
    ResolverStep(lab, api, **prober, {.scenario = s.scenario, .name = s.name, .daemon = s.daemon},
                 s.config, listed(s.argv, s.second), s.second, out);
  }
  // Ends the probing process before the daemon is told to stop, so it does not go on asking a
  // router that is shutting down.
  prober->reset();
  out.output += (*daemon)->Out();
  (*daemon)->Signal(SIGTERM);
  (void)(*daemon)->Wait(30s);
  return {};
}

}  // namespace

// The scenarios are looked for as substrings, so any separator between them works. DNS and NTP
// share one lab and daemon, while VRRP has its own. A scenario that fails ends the run, and the
// steps gathered until then are not returned.
std::expected<ReloadRun, base::Error> RunReload(const ReloadOptions& options) {
  ReloadRun out;
  if (options.scenarios.find("vrrp") != std::string::npos) {
    if (auto vrrp = RunVRRP(options, out); !vrrp) return std::unexpected(vrrp.error());
  }
  if (options.scenarios.find("dns") != std::string::npos ||
      options.scenarios.find("ntp") != std::string::npos) {
    if (auto resolvers = RunResolvers(options, out); !resolvers) {
      return std::unexpected(resolvers.error());
    }
  }
  return out;
}

std::string FormatReloadStep(const ReloadStep& s) {
  // Bounds only the fixed columns: snprintf cuts what does not fit. The effect, which can hold 400
  // characters of an API answer, is appended outside this buffer.
  std::array<char, 512> line{};
  std::string figures;
  if (s.scenario == "vrrp") {
    figures = base::Sprintf("pings %d/%d lost, backup transitions %d, gateway MAC moved %d",
                            s.pings.lost, s.pings.last, s.transitions, s.gateway_moves);
  } else {
    // The hole is kept in microseconds and the division drops the rest: 45900 is shown as 45ms.
    figures = base::Sprintf("%s %d/%d unanswered, longest hole %dms",
                            s.scenario == "dns" ? "queries" : "requests", s.probes.unanswered,
                            s.probes.sent, s.probes.longest_hole.count() / 1000);
    if (s.scenario == "dns") figures += s.cache_kept ? ", cache kept" : ", cache LOST";
  }
  // Equal pids on both sides of the arrow mean the daemon took the change without a restart; a 0
  // means its pid file could not be read.
  std::snprintf(line.data(), line.size(), "%-5s %-36s %3d %5.2fs  %-62s %s %lld->%lld  ",
                s.scenario.c_str(), s.name.c_str(), s.status, s.api_seconds, figures.c_str(),
                s.daemon.c_str(), static_cast<long long>(s.pid_before),
                static_cast<long long>(s.pid_after));
  std::string text =
      std::string(line.data()) + (s.in_effect ? "in effect: " : "NOT in effect: ") + s.effect;
  if (!s.names_missed.empty()) text += "; missed: " + s.names_missed;
  return text;
}

}  // namespace corvane::testing
