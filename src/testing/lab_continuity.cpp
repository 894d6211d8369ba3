// The operator's changes of a live router in the lab, measured by a LAN client that keeps
// asking.
#include "testing/lab_continuity.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/config.h"
#include "host/executil/process_runner.h"
#include "testing/detail/lab_continuity_run.h"
#include "testing/lab_api.h"
#include "testing/lab_config.h"
#include "testing/lab_daemon.h"
#include "testing/lab_dns.h"
#include "testing/stub_dns.h"

namespace corvane::testing {
namespace detail {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Rejects TCP forwarded from the LAN to the WAN peer on one port. The id matters to the steps:
// they look for the rule in the nft table by the comment "rule " and the id, as "rule no-https".
config::FirewallRule Rule(std::string id, std::string port) {
  config::FirewallRule r;
  r.id = std::move(id);
  r.enabled = true;
  r.direction = "forward";
  r.source = "lan";
  r.destination = RouterLab::WanLink(0).peer_v4;
  r.protocol = "tcp";
  r.ports = {std::move(port)};
  r.action = "reject";
  return r;
}

}  // namespace

// Feed a lists ads0 to ads149999 in hosts-file form, feed b ads100000 to ads199998 as bare names
// plus one last name. That makes 250,000 lines, of which 50,000 name what the other feed names
// too, so 200,000 distinct names. Round 0 ends with ads199999 and another round n with adsnew<n>,
// so going from one round to another swaps exactly one name and keeps the total. A round must
// differ from the one before it for its name to be new.
void WriteFeeds(const std::string& dir, int round) {
  std::ofstream a(dir + "/feed-a.txt");
  for (int d = 0; d < 150000; ++d) a << "0.0.0.0 ads" << d << ".feed-example.net\n";
  std::ofstream b(dir + "/feed-b.txt");
  for (int d = 100000; d < 199999; ++d) b << "ads" << d << ".feed-example.net\n";
  if (round == 0) {
    b << "ads199999.feed-example.net\n";
  } else {
    b << "adsnew" << round << ".feed-example.net\n";
  }
}

ContinuityLab::ContinuityLab(RouterLab& lab, std::unique_ptr<StubDNSServer> upstream)
    : lab_(lab),
      api_(lab.router(), std::string(kContinuityAPI), 300s, size_t{64} << 20),
      upstream_(std::move(upstream)) {}

ContinuityLab::~ContinuityLab() = default;

base::Status ContinuityLab::StartDaemon(const std::string& program,
                                        std::map<std::string, std::string> binds) {
  auto started = StartLiveLabDaemon(lab_, program, {}, std::move(binds));
  if (!started) return std::unexpected(started.error());
  daemon_ = std::move(*started);
  return {};
}

// Does nothing without a daemon, so it may be called twice. The output has to be taken before the
// reset, which destroys the object that holds it, and it is appended because a run may go through
// several daemons.
void ContinuityLab::StopDaemon(int sig) {
  if (daemon_ == nullptr) return;
  daemon_->Signal(sig);
  (void)daemon_->Wait(30s);
  output_ += daemon_->Out();
  daemon_.reset();
}

// A stopped daemon's output is in output_ and its pointer is null, so no daemon's text appears
// twice.
std::string ContinuityLab::Output() const {
  return output_ + (daemon_ != nullptr ? daemon_->Out() : "");
}

std::string ContinuityLab::RunDir() const {
  return LabDaemon::HostDir(lab_, "/run") + "/vantel-router/dnsmasq";
}

// Gives 0 when the file is missing, empty or does not begin with a number; callers have to treat 0
// as no process.
int64_t ContinuityLab::Pid(const std::string& file) const {
  std::ifstream in(RunDir() + "/" + file);
  int64_t pid = 0;
  in >> pid;
  return pid;
}

// nft prints an elements line just for a set that has some, so an empty set gives false, and so
// does a listing that fails.
bool ContinuityLab::TurnedOver() const {
  auto listed = lab_.router().Run({"nft", "list", "set", "inet", "vantel", "dns_turnover"});
  return listed && listed->output.find("elements = {") != std::string::npos;
}

// Names what a turnover left behind, or gives an empty string when nothing is left. A stale pid
// file alone gives the file's name; if its process still runs, "a second dnsmasq" follows.
std::string ContinuityLab::TurnoverLeft() const {
  std::string left;
  for (const char* file : {"turnover-vantel-dnsmasq.conf", "turnover-vantel-dnsmasq.pid"}) {
    if (std::filesystem::exists(RunDir() + "/" + file)) left += std::string(file) + " ";
  }
  // Signal 0 delivers nothing and just tells whether the process exists. The pid must be above 0
  // first: kill with pid 0 addresses the caller's own process group and would succeed, making a
  // missing file look like a running dnsmasq.
  if (const int64_t pid = Pid("turnover-vantel-dnsmasq.pid"); pid > 0 && ::kill(pid, 0) == 0) {
    left += "a second dnsmasq ";
  }
  if (TurnedOver()) left += "the turnover set filled ";
  return std::string(base::TrimSpace(left));
}

// The "// false" in the filter turns a missing or null field into false, so answers of endpoints
// that know no confirmation, and the "{}" of a restart, need no second request. An answer that jq
// cannot read is likewise taken as having nothing to confirm.
base::Status ContinuityLab::ConfirmIfPending(const LabHTTPAnswer& answer) const {
  auto active = LabAPI::Jq(answer.body, ".pending_confirmation.active // false");
  if (!active || *active != "true") return {};
  auto confirmed = api_.Post("/v1/router/config/confirm", "{}");
  if (!confirmed) return std::unexpected(confirmed.error());
  if (confirmed->status != 200) {
    return std::unexpected(base::Errorf("confirm: %d %s", static_cast<int64_t>(confirmed->status),
                                        confirmed->body.substr(0, 300)));
  }
  return {};
}

// Measures one change: reads the pid and the probe totals, makes the call, confirms it if the
// answer asks for that, waits, reads both again and at last checks the effect. A failure does not
// end the run; it is kept as the step's effect text. The step is stored in steps_ and a copy
// returned, so altering the returned one leaves the stored one as it was.
ContinuityStep ContinuityLab::Step(std::string name, bool block_list, const Call& call,
                                   const Effect& effect) {
  ContinuityStep step{.name = std::move(name), .block_list = block_list};
  step.pid_before = Pid();
  if (prober_ != nullptr) prober_->ResetWorst();
  const ProbeCounts before = prober_ != nullptr ? prober_->Counts() : ProbeCounts{};
  const auto begun = Clock::now();
  auto answer = call();
  // curl's own time of the last request, a step of several the time of all of them.
  step.api_seconds = answer && answer->seconds > 0
                         ? answer->seconds
                         : std::chrono::duration<double>(Clock::now() - begun).count();
  // Any 2xx status is accepted, as creating something may answer 201 where an apply answers 200.
  // Otherwise the status and the first 300 bytes of the body, or the transport error, become the
  // effect text.
  if (answer && answer->status >= 200 && answer->status < 300) {
    if (auto confirmed = ConfirmIfPending(*answer); !confirmed) {
      step.effect = confirmed.error().Text();
    }
  } else {
    step.effect = answer ? base::Sprintf("status %d: %s", static_cast<int64_t>(answer->status),
                                         answer->body.substr(0, 300))
                         : answer.error().Text();
  }
  std::this_thread::sleep_for(300ms);  // what the change left behind it, counted too
  // The prober's totals run on from step to step, so the difference is this step's share. It is
  // taken before the effect is checked, because a check such as Offered makes the prober send a
  // discovery of its own.
  if (prober_ != nullptr) step.probes = prober_->Counts() - before;
  step.pid_after = Pid();
  // Text already present means that the call or its confirmation failed; the effect is then not
  // asked for, which would replace the cause with a mere consequence.
  if (step.effect.empty()) {
    auto seen = effect();
    step.in_effect = seen.has_value();
    step.effect = seen ? *seen : seen.error().Text();
  }
  steps_.push_back(step);
  return step;
}

// Reads the daemon's current configuration back. It runs jq itself instead of through LabAPI::Jq
// to allow 60 seconds and an output limit that grows with the answer.
std::expected<config::Config, base::Error> ContinuityLab::Stored() const {
  auto got = api_.Get("/v1/router/config");
  if (!got) return std::unexpected(got.error());
  executil::ProcessRunner runner;
  auto text = runner.Run(base::Context::Background(), {.name = "jq",
                                                       .args = {"-c", ".config"},
                                                       .input = got->body,
                                                       .timeout = 60s,
                                                       .output_limit = got->body.size() + 4096});
  if (!text) return std::unexpected(text.error());
  return config::DecodeStrict(text->output);
}

// The stored configuration is fetched when the step makes the call, not when the call is built, so
// the change lands on top of what earlier steps left. The function is copied into the call, but
// whatever it captures by reference must live until the step has run.
Call ContinuityLab::ApplyChanged(const std::function<void(config::Config&)>& change,
                                 std::string reason) {
  return [this, change, reason]() -> std::expected<LabHTTPAnswer, base::Error> {
    auto stored = Stored();
    if (!stored) return std::unexpected(stored.error());
    change(*stored);
    return api_.Apply(config::EncodeCompact(*stored), reason);
  };
}

// The old daemon stops first: StartDaemon overwrites the pointer, and the output not yet collected
// would go with it. The answer made up here has status 200 so that Step goes on to the effect, and
// 0 seconds so that Step uses its own clock, which covers both the stop and the start.
Call ContinuityLab::Restarted(std::string program) {
  return [this, program]() -> std::expected<LabHTTPAnswer, base::Error> {
    StopDaemon(SIGTERM);
    if (auto again = StartDaemon(program); !again) return std::unexpected(again.error());
    return LabHTTPAnswer{.status = 200, .body = "{}", .location = "", .seconds = 0};
  };
}

Call ContinuityLab::Post(std::string path, std::string body) {
  return [this, path, body] { return api_.Post(path, body); };
}

// The feeds are rewritten when the call runs, so they stay unchanged until the step begins.
// Writing them is not part of the step's time as long as curl reports its own.
Call ContinuityLab::Refresh(int round) {
  return [this, round] {
    WriteFeeds(lab_.dir(), round);
    return api_.Post("/v1/dns/shield/refresh", "");
  };
}

Effect ContinuityLab::Answers(std::string name, std::string want) const {
  return [this, name, want]() -> std::expected<std::string, base::Error> {
    auto got = want.find(':') != std::string::npos
                   ? RouterLab::QueryAAAA(lab_.lan(), server_, name)
                   : RouterLab::QueryA(lab_.lan(), server_, name);
    if (!got) return std::unexpected(got.error());
    if (got->empty() || got->front() != want) {
      return std::unexpected(
          base::Errorf("%s answers %s", name, got->empty() ? "nothing" : got->front()));
    }
    return name + " " + want;
  };
}

// An empty answer and a query that fails both count as gone; only an address still given is an
// error.
Effect ContinuityLab::Gone(std::string name) const {
  return [this, name]() -> std::expected<std::string, base::Error> {
    auto got = RouterLab::QueryA(lab_.lan(), server_, name);
    if (got && !got->empty()) {
      return std::unexpected(base::Errorf("%s still answers %s", name, got->front()));
    }
    return name + " gone";
  };
}

// Sends one discovery for the MAC and then looks at its last offer up to 100 times, 20 ms apart,
// so an offer has about two seconds to arrive. The error shows the last offer seen, which may be
// another address than the wanted one.
Effect ContinuityLab::Offered(std::string mac, std::string address) const {
  return [this, mac, address]() -> std::expected<std::string, base::Error> {
    if (prober_ == nullptr || !prober_->Discover(mac))
      return std::unexpected(base::Error("no prober"));
    for (int i = 0; i < 100; ++i) {
      if (prober_->LastOffer(mac) == address) return mac + " offered " + address;
      std::this_thread::sleep_for(20ms);
    }
    return std::unexpected(base::Errorf("%s offered %q", mac, prober_->LastOffer(mac)));
  };
}

// The closing quote is part of the search. Without it "rule no-http" would be found inside "rule
// no-https", which an earlier step leaves in the table.
Effect ContinuityLab::InTable(std::string comment) const {
  return [this, comment]() -> std::expected<std::string, base::Error> {
    auto listed = lab_.router().Run({"nft", "list", "table", "inet", "vantel"});
    if (!listed) return std::unexpected(listed.error());
    if (listed->output.find("comment \"" + comment + "\"") == std::string::npos) {
      return std::unexpected(base::Errorf("no rule %q in the table", comment));
    }
    return "rule " + comment;
  };
}

// Asks 2 names in 8 types over UDP and TCP, 32 questions, and stops at the first wrong answer. `a`
// is the record wanted for type A and `any` the list wanted for type ANY, both changing with the
// sinkhole address. One of the names lies two labels below a listed name, so blocking has to cover
// subdomains.
Effect ContinuityLab::AnswersEveryQuestion(std::string a, std::vector<std::string> any) const {
  return [this, a, any]() -> std::expected<std::string, base::Error> {
    // The upstream's list also holds queries from before the block, so only those added from here
    // on are judged. If it held 40, the check below starts at index 40.
    const size_t asked_before = upstream_->Queries().size();
    int questions = 0;
    for (const char* name : {"ads5.feed-example.net", "deep.sub.ads7.feed-example.net"}) {
      for (const char* type : {"A", "AAAA", "HTTPS", "SVCB", "MX", "TXT", "CNAME", "ANY"}) {
        for (bool tcp : {false, true}) {
          auto reply = AskDNS(lab_.lan(), std::string(kContinuityRouter), name, type, tcp);
          if (!reply) return std::unexpected(reply.error());
          const std::string_view t = type;
          // AAAA is "::" whatever the sinkhole, as that is an IPv4 address. The types without an
          // address of their own, MX for one, must come back as NOERROR with no record at all, not
          // as a name that does not exist.
          const std::vector<std::string> want = t == "A"      ? std::vector<std::string>{a}
                                                : t == "AAAA" ? std::vector<std::string>{"AAAA ::"}
                                                : t == "ANY"  ? any
                                                              : std::vector<std::string>{};
          if (reply->rcode != "NOERROR" || reply->records != want) {
            std::string got = reply->rcode;
            for (const std::string& r : reply->records) got += ", " + r;
            return std::unexpected(
                base::Errorf("%s %s%s answers %s", name, type, tcp ? " (TCP)" : "", got));
          }
          ++questions;
        }
      }
    }
    const std::vector<std::string> asked = upstream_->Queries();
    // Queries that a running prober causes in this time are in the list too, so a blocked name it
    // asks for must not reach the upstream either.
    for (size_t i = asked_before; i < asked.size(); ++i) {
      if (asked[i].find("feed-example.net") != std::string::npos) {
        return std::unexpected(base::Errorf("the upstream was asked %s", asked[i]));
      }
    }
    return base::Sprintf("%d questions about blocked names, none upstream", int64_t{questions});
  };
}

// A snapshot, then one more DNS host, then the rollback to the snapshot.
void ContinuityLab::RollbackOfOneHost(const std::string& suffix, const std::string& host,
                                      const std::string& address) {
  // The snapshot is made outside Step, so it is neither timed nor reported, and before the host is
  // added, so that rolling back to it takes the host away. The id stays empty unless the answer is
  // 201 and carries one.
  auto snapshot = api_.Post("/v1/router/snapshots", R"({"reason":"continuity"})");
  std::string id;
  if (snapshot && snapshot->status == 201)
    id = LabAPI::Jq(snapshot->body, ".snapshot.id").value_or("");
  Step("dns host" + suffix, false,
       Post("/v1/dns/hosts", base::Sprintf(R"({"hostname":"%s","address":"%s"})", host, address)),
       Answers(host + ".lab.test", address));
  Step("rollback" + suffix, false,
       Post("/v1/router/snapshots/" + id + "/rollback", R"({"reason":"continuity"})"),
       Gone(host + ".lab.test"));
}

base::Status ContinuityLab::StartProber(std::vector<ProbedName> names,
                                        std::string watched_prefix) {
  // The old prober goes before the new one starts, so two never run as the same client. If a later
  // line fails, prober_ is left null, which Step and Offered allow for.
  prober_.reset();
  auto mac = lab_.lan().Run({"cat", "/sys/class/net/eth0/address"});
  if (!mac) return std::unexpected(mac.error());
  // An empty prefix means an IPv4 run: the prober then also renews the lease, sends discoveries
  // and asks over TCP. With a prefix to watch, these are left empty and the DNS names remain.
  const bool v4 = watched_prefix.empty();
  const std::string client_mac(base::TrimSpace(mac->output));
  // The client's lease asks for the name of the DNS host nas, which the router keeps.
  auto prober = LabProber::Start(
      lab_, {.lan = 0,
             .server = server_,
             .names = std::move(names),
             .client_address = v4 ? lease_ : "",
             .client_mac = client_mac,
             .client_hostname = v4 ? "nas" : "",
             .discover_macs = v4 ? std::vector<std::string>{client_mac} : std::vector<std::string>{},
             .tcp_name = v4 ? ProbedName{"nas.lab.test", "10.77.0.5"} : ProbedName{},
             .interval = 20ms,
             .timeout = 200ms,
             .watched_prefix = std::move(watched_prefix)});
  if (!prober) return std::unexpected(prober.error());
  prober_ = std::move(*prober);
  std::this_thread::sleep_for(500ms);  // its first answers, the upstream's name cached
  return {};
}

namespace {

// The host nas is asked for by each prober throughout the run, so a step must not remove it or
// change its address.
config::Config BaseDocument() {
  config::Config c = LabRouterConfig(0);
  c.system.hostname = "continuity";
  c.dns.hosts = {{.id = "nas", .hostname = "nas", .address = "10.77.0.5"}};
  return c;
}

// These changes, but for the host rolled back at the end, stay in force for the steps that follow.
// That is why RunShield uses other names, addresses and ports: printer2 after printer, port 80
// after port 443.
void RunBase(ContinuityLab& run) {
  run.Step("dns host", false,
           run.Post("/v1/dns/hosts", R"({"hostname":"printer","address":"10.77.0.6"})"),
           run.Answers("printer.lab.test", "10.77.0.6"));
  run.Step(
      "static lease", false,
      run.Post(
          "/v1/dhcp/static-leases",
          R"({"network_id":"lan","mac":"02:00:00:00:00:77","ip":"10.77.0.77","hostname":"cam"})"),
      run.Offered("02:00:00:00:00:77", "10.77.0.77"));
  run.Step("firewall rule", false,
           run.ApplyChanged(
               [](config::Config& c) { c.firewall.rules.push_back(Rule("no-https", "443")); },
               "continuity: a firewall rule"),
           run.InTable("rule no-https"));
  run.RollbackOfOneHost("", "tv", "10.77.0.8");
}

// The address is copied into the function, which outlives this call. An empty one brings back the
// default answer, 0.0.0.0.
std::function<void(config::Config&)> Sinkhole(std::string address) {
  return [address](config::Config& c) { c.dns.security.sinkhole_address = address; };
}

// Returns an error just when the new prober cannot start. A step that fails is recorded among the
// steps, and the run goes on with the next.
base::Status RunShield(ContinuityLab& run, const ContinuityOptions& options) {
  const std::string dir = run.lab().dir();
  // The feed files must exist before the configuration below points to them.
  WriteFeeds(dir, 0);
  run.Step("shield on", true,
           run.ApplyChanged(
               [&](config::Config& c) {
                 c.dns.shield.enabled = true;
                 c.dns.shield.block_ads = true;
                 c.dns.shield.feeds = {{.id = "feed-a",
                                        .name = "",
                                        .enabled = true,
                                        .url = "",
                                        .path = dir + "/feed-a.txt"},
                                       {.id = "feed-b",
                                        .name = "",
                                        .enabled = true,
                                        .url = "",
                                        .path = dir + "/feed-b.txt"}};
               },
               "continuity: the shield"),
           run.Answers("doubleclick.net", "0.0.0.0"));
  // The step before checked doubleclick.net, which is in neither feed and so shows only that the
  // shield is on. This one asks for a name that comes from feed a.
  run.Step("shield refresh, 200,000 names", true, run.Post("/v1/dns/shield/refresh", ""),
           run.Answers("ads1.feed-example.net", "0.0.0.0"));
  // The prober started here lives through the two sinkhole steps below, so either address is right
  // for a blocked name, depending on the moment.
  const std::string sinkholed = "0.0.0.0|" + std::string(kSinkhole);
  // Takes the place of the base run's prober and asks for blocked names as well. It starts after
  // the refresh, as the feeds' names would count as wrong answers until they are blocked.
  if (auto started = run.StartProber({{"nas.lab.test", "10.77.0.5"},
                                      {"www.example.test", std::string(kUpstreamAddress)},
                                      {"ads5.feed-example.net", sinkholed},
                                      {"sub.ads7.feed-example.net", sinkholed}});
      !started) {
    return started;
  }
  if (!options.previous.empty()) {
    // The build before hands its data and /run over to this one.
    run.Step("the previous build replaced", false, run.Restarted(options.daemon),
             [] { return std::expected<std::string, base::Error>("started on its data"); });
    // Round 10 is used nowhere else: the refresh further down uses 1, and the fault steps go from
    // 2 to 9.
    run.Step("shield refresh after the upgrade", true, run.Refresh(10),
             run.Answers("adsnew10.feed-example.net", "0.0.0.0"));
  }
  // Changes nothing: the call just reports success so that Step runs the effect, which holds the
  // actual test.
  run.Step("every question about a blocked name", false,
           [] {
             return std::expected<LabHTTPAnswer, base::Error>(
                 LabHTTPAnswer{.status = 200, .body = "{}", .location = "", .seconds = 0});
           },
           run.AnswersEveryQuestion("A 0.0.0.0", {"A 0.0.0.0", "AAAA ::"}));
  run.Step("dns host, shield", false,
           run.Post("/v1/dns/hosts", R"({"hostname":"printer2","address":"10.77.0.16"})"),
           run.Answers("printer2.lab.test", "10.77.0.16"));
  run.Step(
      "static lease, shield", false,
      run.Post(
          "/v1/dhcp/static-leases",
          R"({"network_id":"lan","mac":"02:00:00:00:00:78","ip":"10.77.0.78","hostname":"cam2"})"),
      run.Offered("02:00:00:00:00:78", "10.77.0.78"));
  run.Step(
      "firewall rule, shield", false,
      run.ApplyChanged([](config::Config& c) { c.firewall.rules.push_back(Rule("no-http", "80")); },
                       "continuity: a firewall rule"),
      run.InTable("rule no-http"));
  run.RollbackOfOneHost(", shield", "tv2", "10.77.0.18");
  run.Step("shield refresh, one name changed", true, run.Refresh(1),
           run.Answers("adsnew1.feed-example.net", "0.0.0.0"));
  run.Step("a managed blocked name added", true,
           run.ApplyChanged(
               [](config::Config& c) {
                 std::vector<std::string> names(c.dns.shield.managed_blocked_domains.begin(),
                                                c.dns.shield.managed_blocked_domains.end());
                 names.emplace_back("added.example.net");
                 c.dns.shield.managed_blocked_domains = names;
               },
               "continuity: one blocked name"),
           run.Answers("added.example.net", "0.0.0.0"));
  // The wanted ANY answer now has the A record alone, whereas the default sinkhole gave "AAAA ::"
  // beside it. A question of type AAAA is still answered with "::".
  run.Step("a sinkhole address", true,
           run.ApplyChanged(Sinkhole(std::string(kSinkhole)), "continuity: a sinkhole"),
           run.AnswersEveryQuestion("A " + std::string(kSinkhole),
                                    {"A " + std::string(kSinkhole)}));
  run.Step("the sinkhole address taken away", true,
           run.ApplyChanged(Sinkhole(""), "continuity: the default sinkhole"),
           run.Answers("ads5.feed-example.net", "0.0.0.0"));
  if (options.faults) {
    int round = 2;
    // Each kill point is given two rounds, starting at 2, 4 and 6, so the two calls after the loop
    // get 8 and 9. Distinct rounds keep a step from finding a name that an earlier one already had
    // blocked.
    for (auto point : {ContinuityLab::KillPoint::kSecondAnswers, ContinuityLab::KillPoint::kTurnedOver,
                       ContinuityLab::KillPoint::kBeforeTurnedBack}) {
      run.KilledAt(point, options.daemon, round);
      round += 2;
    }
    run.SecondInstanceKilled(round++);
    run.RunFull(round++);
  }
  return {};
}

// Applies `c` and confirms it; an error when either is refused.
base::Status ApplyConfirmed(ContinuityLab& run, const config::Config& c) {
  auto applied = run.api().Apply(config::EncodeCompact(c), "continuity");
  if (!applied || applied->status != 200) {
    return std::unexpected(
        base::Errorf("apply: %s", applied ? applied->body.substr(0, 400) : applied.error().Text()));
  }
  return run.ConfirmIfPending(*applied);
}

// The base document with IPv6 from the WAN's delegation, an AAAA record and a block list.
config::Config IPv6Document() {
  // Blocks its name through the security list and not through the shield, so the IPv6 run needs no
  // feed files.
  config::Config c = BaseDocument();
  AddLabIPv6(c);
  c.dns.hosts.push_back({.id = "nas6", .hostname = "nas6", .address = std::string(kNASv6)});
  c.dns.security.enabled = true;
  c.dns.security.blocked_domains = {"ads.example.net"};
  return c;
}

// The IPv6 steps: a DNS host, then a blocked name, the client asking the router's address
// of the WAN's delegation.
std::expected<ContinuityRun, base::Error> RunOverIPv6(ContinuityLab& run,
                                                      const ContinuityOptions& options) {
  RouterLab& lab = run.lab();
  // The WAN's DHCPv6 server and the route to its delegations come before the daemon, so they are
  // there when the applied configuration makes the router ask for a prefix. Only then can the
  // delegated address be awaited and the client made to pick up the new advertisement.
  if (auto served = lab.StartWanDHCPv6PD(); !served) return std::unexpected(served.error());
  if (auto routed = lab.RouteWanToDelegations(); !routed) return std::unexpected(routed.error());
  // dhcpcd's events reach no hook of the host's.
  if (auto daemon = run.StartDaemon(options.daemon, lab.DHCPv6ClientMounts()); !daemon) {
    return std::unexpected(daemon.error());
  }
  if (auto applied = ApplyConfirmed(run, IPv6Document()); !applied) {
    return std::unexpected(applied.error());
  }
  auto router = lab.AwaitDelegatedAddress();
  if (!router) return std::unexpected(router.error());
  if (auto client = lab.ResolicitRouter(*router); !client) return std::unexpected(client.error());
  // Comes before StartProber, which passes the server to ask on to the prober.
  run.Ask(*router);
  // The watched prefix is the router's address cut at its "::": "2001:db8:0:1::1" gives
  // "2001:db8:0:1::/64". This relies on the "::" following the four groups of the network. Being
  // non-empty, it also turns off the prober's lease and TCP probes.
  if (auto prober = run.StartProber({{"nas.lab.test", "10.77.0.5"},
                                     {"nas6.lab.test", std::string(kNASv6)},
                                     {"www.example.test", std::string(kUpstreamAddress)},
                                     {"ads.example.net", "0.0.0.0"}},
                                    router->substr(0, router->find("::")) + "::/64");
      !prober) {
    return std::unexpected(prober.error());
  }
  run.Step("dns host, IPv6", false,
           run.Post("/v1/dns/hosts", R"({"hostname":"printer","address":"10.77.0.6"})"),
           run.Answers("printer.lab.test", "10.77.0.6"));
  run.Step("a blocked name added, IPv6", true,
           run.ApplyChanged(
               [](config::Config& c) {
                 c.dns.security.blocked_domains.emplace_back("added.example.net");
               },
               "continuity: one blocked name"),
           run.Answers("added.example.net", "0.0.0.0"));
  // Stopped before the output is read, so that what the daemon writes while shutting down is
  // included.
  run.StopDaemon(SIGTERM);
  ContinuityRun out;
  out.output = run.Output();
  out.steps = std::move(run.steps());
  return out;
}

}  // namespace
}  // namespace detail

// Builds the lab, the upstream and the daemon, applies the base document and runs the steps. An
// error means that the setup failed; a change that was refused or had no effect is found in the
// returned steps instead.
std::expected<ContinuityRun, base::Error> RunContinuity(const ContinuityOptions& options) {
  auto started_lab = RouterLab::Start();
  if (!started_lab) return std::unexpected(started_lab.error());
  RouterLab& lab = **started_lab;
  // Any name's A record, and every query counted.
  auto upstream = StubDNSServer::StartIn(
      lab.wan(), RouterLab::WanLink(0).peer_v4, 53,
      {{LDNS_RR_TYPE_A, Records({"www.example.test. 60 IN A " +
                                 std::string(detail::kUpstreamAddress)})}});
  if (!upstream) return std::unexpected(upstream.error());
  // Holds a reference to the lab, so it is declared after it and destroyed before it, also on the
  // early returns below.
  detail::ContinuityLab run(lab, std::move(*upstream));
  // The IPv6 run takes the daemon's path from the options and nothing else: shield, faults and
  // previous have no effect there.
  if (options.family == IPFamily::kIPv6) return detail::RunOverIPv6(run, options);
  // With a previous build the run begins on that one. RunShield then replaces it with the new
  // build; without the shield, the restart at the end does so.
  if (auto daemon = run.StartDaemon(options.previous.empty() ? options.daemon : options.previous);
      !daemon) {
    return std::unexpected(daemon.error());
  }
  ContinuityRun out;
  if (auto applied = detail::ApplyConfirmed(run, detail::BaseDocument()); !applied) {
    return std::unexpected(applied.error());
  }
  // The base document must be in force by now, as it holds the LAN's DHCP range. The leased
  // address is noted before StartProber, which gives it to the prober to renew.
  auto lease = lab.RequestLease();
  if (!lease) return std::unexpected(lease.error());
  run.Leased(lease->address);
  if (auto prober = run.StartProber({{"nas.lab.test", "10.77.0.5"},
                                     {"www.example.test", std::string(detail::kUpstreamAddress)}});
      !prober) {
    return std::unexpected(prober.error());
  }
  detail::RunBase(run);
  if (options.shield) {
    if (auto shield = detail::RunShield(run, options); !shield) {
      return std::unexpected(shield.error());
    }
  }
  // A restart of the daemon: its start-up reconcile leaves dnsmasq as it runs.
  run.Step("the daemon restarted", false, run.Restarted(options.daemon),
           [] { return std::expected<std::string, base::Error>("reconciled"); });
  run.StopDaemon(SIGTERM);
  out.output = run.Output();
  out.steps = std::move(run.steps());
  return out;
}

// Makes one line of a step, with padded columns so that the lines of a run can be read as a table.
std::string FormatStep(const ContinuityStep& s) {
  // Unanswered over sent, then the longest hole in whole milliseconds, cut and not rounded: 2
  // unanswered of 150 with a hole of 45,678 microseconds gives "2/150 45ms".
  auto kind = [](const ProbeKind& k) {
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%llu/%llu %lldms",
                  static_cast<unsigned long long>(k.unanswered),
                  static_cast<unsigned long long>(k.sent),
                  static_cast<long long>(k.longest_hole.count() / 1000));
    return std::string(text.data());
  };
  // A very long step name is cut at the buffer's end and not written past it. The effect, which
  // may hold a long error, is appended to the string afterwards and so stays whole.
  std::array<char, 640> line{};
  std::snprintf(line.data(), line.size(),
                "%-38s %6.2fs  dns %-14s wrong %llu  tcp %-13s resets %llu closes %llu  renew %-13s "
                "discover %-13s pid %lld->%lld  ",
                s.name.c_str(), s.api_seconds, kind(s.probes.dns).c_str(),
                static_cast<unsigned long long>(s.probes.dns.wrong), kind(s.probes.tcp).c_str(),
                static_cast<unsigned long long>(s.probes.tcp_resets),
                static_cast<unsigned long long>(s.probes.tcp_closes), kind(s.probes.renew).c_str(),
                kind(s.probes.discover).c_str(), static_cast<long long>(s.pid_before),
                static_cast<long long>(s.pid_after));
  std::string text(line.data());
  // Left out when the prober never looked at the client, as 0/0 would read like a good result.
  if (const ClientLooks& c = s.probes.client; c.looks > 0) {
    text += base::Sprintf("client without address %d/%d, without route %d/%d  ",
                          static_cast<int64_t>(c.without_address), static_cast<int64_t>(c.looks),
                          static_cast<int64_t>(c.without_route), static_cast<int64_t>(c.looks));
  }
  // Shown just for steps that set this time, which is in microseconds: 1500 is printed as 1ms.
  if (s.first_restart.count() > 0) {
    text += base::Sprintf("first instance restart %dms  ",
                          static_cast<int64_t>(s.first_restart.count() / 1000));
  }
  return text + (s.in_effect ? "in effect: " : "NOT in effect: ") + s.effect;
}

}  // namespace corvane::testing
