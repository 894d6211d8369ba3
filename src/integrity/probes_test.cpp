// The probes against servers of the test's own on loopback: the stub DNS server, plain TCP
// listeners and closed ports. Budgets are shortened; nothing leaves the host.
#include "integrity/probes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "config/config.h"
#include "integrity/dial.h"
#include "testing/closed_port.h"
#include "testing/stub_dns.h"

namespace corvane::integrity {
namespace {

using std::chrono::milliseconds;
using testing::Doing;
using testing::Rcode;
using testing::Records;
using testing::StubDNSServer;
using testing::StubReply;

// All three budgets are 400 ms. ASlowFirstAnswerSpendsTheSharedBudget is built around this value:
// its reply comes after 600 ms, and its bounds are 390 and 550 ms.
Settings Short() {
  Settings settings;
  settings.probe_timeout = milliseconds(400);
  settings.connect_timeout = milliseconds(400);
  settings.http_timeout = milliseconds(400);
  return settings;
}

// The id comes back as the `path` of a check, and the empty interface leaves the socket unbound.
const ProbePath kDirect{.id = "direct", .label = "Direct WAN", .interface = ""};

// A listening TCP socket on a free loopback port.
struct Listener {
  int fd = -1;
  std::string port;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one when binding.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Nothing ever calls accept. The kernel completes handshakes for the backlog by itself, so a
    // probe can connect without a server thread.
    EXPECT_EQ(::listen(fd, 8), 0);
    // Reads back the port that the kernel chose; before this call `addr` still holds 0.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = std::to_string(ntohs(addr.sin_port));
  }
  ~Listener() { ::close(fd); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// The other tests override most of these values, so a changed default would be noticed only here.
TEST(Settings, DefaultsAreTheEnginesBudgetsAndPublicEndpoints) {
  const Settings settings;
  EXPECT_EQ(settings.default_trusted_resolvers,
            (std::vector<std::string>{"1.1.1.1:53", "9.9.9.9:53"}));
  EXPECT_EQ(settings.doh_host, "cloudflare-dns.com");
  EXPECT_EQ(settings.probe_timeout, milliseconds(5000));
  EXPECT_EQ(settings.connect_timeout, milliseconds(5000));
  EXPECT_EQ(settings.http_timeout, milliseconds(5000));
  EXPECT_EQ(settings.ca_file, "");
  EXPECT_EQ(settings.ca_path, "");
}

// Without brackets "2001:db8::1:53" would itself be a valid IPv6 address, and the port could not
// be told from it.
TEST(JoinHostPort, BracketsIPv6Only) {
  EXPECT_EQ(JoinHostPort("192.0.2.7", "443"), "192.0.2.7:443");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "53"), "[2001:db8::1]:53");
}

// "good.example" is in both lists, so its result shows which list is asked first.
TEST(CheckLocalPolicy, AllowListBeforeBlockList) {
  config::Config cfg;
  cfg.dns.security.allowed_domains = {"good.example"};
  cfg.dns.security.blocked_domains = {"good.example", "bad.example"};
  struct Case {
    const char* name;
    bool enabled;
    const char* host;
    // A blocked domain is a warning and not a failure.
    const char* status;
    const char* detail;
  } cases[] = {
      {"allowed beats blocked", true, "good.example", "ok",
       "Domain is allowlisted by router DNS policy."},
      {"subdomain of allowed", true, "www.GOOD.example.", "ok",
       "Domain is allowlisted by router DNS policy."},
      {"letters before allowed, no dot", true, "notgood.example", "ok",
       "No local DNS block matched."},
      {"blocked", true, "cdn.bad.example", "warn", "Domain is blocked by router DNS policy."},
      {"security off: no block list", false, "bad.example", "ok", "No local DNS block matched."},
      {"security off: allow list counts", false, "good.example", "ok",
       "Domain is allowlisted by router DNS policy."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Turning security off disables the block list only; the allow list still decides the wording
    // of the result.
    cfg.dns.security.enabled = c.enabled;
    const Check check = CheckLocalPolicy(c.host, cfg);
    EXPECT_EQ(check.id, "local_policy");
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.detail, c.detail);
    // The check reads only the configuration and sends nothing, so it has neither a path nor a
    // duration.
    EXPECT_EQ(check.path, "");
    EXPECT_EQ(check.duration_ms, 0);
  }
}

TEST(ProbeTCP, WalksToTheFirstAddressThatConnects) {
  const Settings settings = Short();
  const ProbeEnv env{.settings = settings};
  Listener open;
  const base::Context ctx = base::Context::Background();

  // An empty list is "skipped" rather than "failed", since no connection was tried. The path is
  // filled in all the same.
  const Check skipped = ProbeTCP(ctx, {}, "443", kDirect, env);
  EXPECT_EQ(skipped.status, "skipped");
  EXPECT_EQ(skipped.detail, "No addresses available.");
  EXPECT_EQ(skipped.path, "direct");

  // 127.0.0.2 refuses: nothing listens there on that port.
  const Check ok = ProbeTCP(ctx, {"127.0.0.2", "127.0.0.1"}, open.port, kDirect, env);
  EXPECT_EQ(ok.id, "tcp_" + open.port);
  EXPECT_EQ(ok.label, "TCP " + open.port);
  EXPECT_EQ(ok.protocol, "tcp");
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.detail, "Connection established to 127.0.0.1:" + open.port + ".");
  // Lists the address that connected, without the refused one before it.
  EXPECT_EQ(ok.addresses, std::vector<std::string>{"127.0.0.1"});

  const testing::ClosedLoopbackPort closed_port;
  const std::string closed = std::to_string(closed_port.port());
  const Check refused = ProbeTCP(ctx, {"127.0.0.1"}, closed, kDirect, env);
  EXPECT_EQ(refused.status, "failed");
  // The text names the address and port of the attempt, while error_kind holds the class that code
  // can compare.
  EXPECT_EQ(refused.error, "dial tcp 127.0.0.1:" + closed + ": connection refused");
  EXPECT_EQ(refused.error_kind, "refused");
  EXPECT_TRUE(refused.addresses.empty());
}

// Replaces the step that binds the socket with a hook that fails. The port is open, so the probe
// would succeed if it ignored the hook's error and connected anyway.
TEST(ProbeTCP, BindHookFailuresFailEveryAttempt) {
  const Settings settings = Short();
  Listener open;
  const base::Context ctx = base::Context::Background();
  const ProbePath bound{.id = "direct", .label = "Direct WAN", .interface = "wan9"};
  struct Case {
    const char* name;
    // The hook reports this through errno along with a matching text. ENODEV is expected as
    // "network" and EPERM as "permission"; the probe itself puts "setsockopt: " before the text.
    int err;
    const char* error;
    const char* kind;
  } cases[] = {
      {"device gone", ENODEV, "setsockopt: no such device", "network"},
      {"option refused", EPERM, "setsockopt: permission denied", "permission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records the interface of every call. It is created anew for each row, so the count at the
    // end belongs to one probe.
    std::vector<std::string> bound_to;
    const ProbeEnv env{.settings = settings,
                       .bind_socket = [&](int, const std::string& interface) -> base::Status {
                         bound_to.push_back(interface);
                         errno = c.err;
                         return std::unexpected(
                             base::Error(c.err == ENODEV ? "no such device" : "permission denied"));
                       }};
    const Check check = ProbeTCP(ctx, {"127.0.0.1"}, open.port, bound, env);
    EXPECT_EQ(check.status, "failed");
    EXPECT_EQ(check.error, "dial tcp 127.0.0.1:" + open.port + ": " + c.error);
    EXPECT_EQ(check.error_kind, c.kind);
    EXPECT_EQ(check.interface, "wan9");
    // One address means one attempt, hence a single call with the interface of the path.
    EXPECT_EQ(bound_to, std::vector<std::string>{"wan9"});
  }
  // The real option on a device this host lacks.
  const ProbeEnv real{.settings = settings};
  const Check gone = ProbeTCP(ctx, {"127.0.0.1"}, open.port,
                              {.id = "direct", .label = "", .interface = "nosuch0"}, real);
  EXPECT_EQ(gone.error_kind, "network") << gone.error;
}

TEST(ProbeTCP, SpentContextFailsAtOnceAsTimeout) {
  const Settings settings = Short();
  const ProbeEnv env{.settings = settings};
  Listener open;
  // The deadline has already passed when the probe starts. It overrides the 400 ms of the
  // settings, which would otherwise be enough to connect to the open port.
  const base::Context ctx = base::Context::Background().WithTimeout(milliseconds(0));
  const Check check = ProbeTCP(ctx, {"127.0.0.1", "127.0.0.3"}, open.port, kDirect, env);
  EXPECT_EQ(check.status, "failed");
  EXPECT_EQ(check.error_kind, "timeout");
  // Covers both addresses together and lies well below the 400 ms budget, so the probe did not
  // wait it out.
  EXPECT_LT(check.duration_ms, 100);
}

// One resolver scenario: the stub's reply to each of the two query types, and the single check
// that the lookup makes of them.
struct TrustedCase {
  const char* name;
  StubReply a;
  StubReply aaaa;
  const char* status;
  std::vector<std::string> addresses;
  // Empty when the lookup ended in an error. Replies that are valid but hold no address give a
  // detail and no error.
  const char* detail;
  const char* error;  // after "lookup printer.lan on <resolver>: "
  const char* kind;
};

TEST(LookupTrustedDNS, AnswersOfTheResolver) {
  using K = StubReply::Kind;
  const TrustedCase cases[] = {
      {"both families, CNAME skipped",
       Records({"printer.lan. 60 IN CNAME nas.lan.", "nas.lan. 60 IN A 192.0.2.9",
                "nas.lan. 60 IN A 192.0.2.10"}),
       Records({"printer.lan. 60 IN AAAA ::ffff:192.0.2.9", "printer.lan. 60 IN AAAA 2001:db8::1"}),
       "ok",
       {"192.0.2.10", "192.0.2.9", "2001:db8::1"},
       "Resolver returned addresses.",
       "",
       ""},
      {"truncated over UDP, answered over TCP",
       Records({"printer.lan. 60 IN A 198.51.100.4"}, K::kTruncated),
       Records({}),
       "ok",
       {"198.51.100.4"},
       "Resolver returned addresses.",
       "",
       ""},
      {"only IPv6",
       Records({}),
       Records({"printer.lan. 60 IN AAAA 2001:db8::5"}),
       "ok",
       {"2001:db8::5"},
       "Resolver returned addresses.",
       "",
       ""},
      {"NXDOMAIN",
       Rcode(LDNS_RCODE_NXDOMAIN),
       Rcode(LDNS_RCODE_NXDOMAIN),
       "failed",
       {},
       "",
       "no such host",
       "dns"},
      {"no records", Records({}), Records({}), "failed", {}, "No addresses returned.", "", ""},
      {"silent",
       Doing(K::kSilence),
       Doing(K::kSilence),
       "failed",
       {},
       "",
       "i/o timeout",
       "timeout"},
  };
  const Settings settings = Short();
  const ProbeEnv env{.settings = settings};
  for (const TrustedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stub for each row, so its endpoint changes and the expected label and error have to be
    // put together at run time.
    auto stub = StubDNSServer::Start({{LDNS_RR_TYPE_A, c.a}, {LDNS_RR_TYPE_AAAA, c.aaaa}});
    ASSERT_TRUE(stub);
    const Check check = LookupTrustedDNS(base::Context::Background(), "printer.lan",
                                         stub->Endpoint(), kDirect, env);
    EXPECT_EQ(check.label, "Trusted DNS " + stub->Endpoint());
    EXPECT_EQ(check.path, "direct");
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.addresses, c.addresses);
    EXPECT_EQ(check.detail, c.detail);
    // `*c.error` looks at the first character: an empty string means that no error is expected,
    // and then the prefix is left out as well.
    const std::string want_error =
        *c.error ? "lookup printer.lan on " + stub->Endpoint() + ": " + c.error : "";
    EXPECT_EQ(check.error, want_error);
    EXPECT_EQ(check.error_kind, c.kind);
  }
}

TEST(LookupTrustedDNS, IdOfTheResolverAndTruncationGoesToTCP) {
  const Settings settings = Short();
  const ProbeEnv env{.settings = settings};
  auto stub = StubDNSServer::Start(
      {{LDNS_RR_TYPE_A, Records({"printer.lan. 60 IN A 192.0.2.1"}, StubReply::Kind::kTruncated)},
       {LDNS_RR_TYPE_AAAA, Records({})}});
  ASSERT_TRUE(stub);
  const Check check =
      LookupTrustedDNS(base::Context::Background(), "printer.lan", stub->Endpoint(), kDirect, env);
  // Everything after the last colon of the endpoint.
  const std::string port = stub->Endpoint().substr(stub->Endpoint().rfind(':') + 1);
  EXPECT_EQ(check.id, "dns_trusted_127_0_0_1_" + port);
  // The queries run in sequence: A over UDP, the same question over TCP because the reply was
  // truncated, and only then AAAA.
  EXPECT_EQ(stub->Queries(), (std::vector<std::string>{"printer.lan. A", "printer.lan. A tcp",
                                                       "printer.lan. AAAA"}));
}

TEST(LookupTrustedDNS, ASlowFirstAnswerSpendsTheSharedBudget) {
  const Settings settings = Short();
  const ProbeEnv env{.settings = settings};
  StubReply slow = Records({"printer.lan. 60 IN A 192.0.2.1"});
  // Later than the 400 ms budget, so the A query uses up all of it.
  slow.delay = milliseconds(600);
  // The AAAA reply has no delay and no records. On its own it would lead to "No addresses
  // returned."; the timeout of the A query decides the result instead.
  auto stub = StubDNSServer::Start({{LDNS_RR_TYPE_A, slow}, {LDNS_RR_TYPE_AAAA, Records({})}});
  ASSERT_TRUE(stub);
  const auto start = std::chrono::steady_clock::now();
  const Check check =
      LookupTrustedDNS(base::Context::Background(), "printer.lan", stub->Endpoint(), kDirect, env);
  EXPECT_EQ(check.status, "failed");
  EXPECT_EQ(check.error_kind, "timeout");
  // Both queries within the one 400 ms budget.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(550));
  // Leaves 10 ms of tolerance under the budget of 400 ms.
  EXPECT_GE(check.duration_ms, 390);
}

TEST(LookupSystemDNS, ResolvesThroughTheHostResolver) {
  const Settings settings = Short();
  const ProbeEnv env{.settings = settings};
  // "localhost" gives the host's resolver a name that it can normally answer without asking a
  // server.
  const Check check = LookupSystemDNS(base::Context::Background(), "localhost", env);
  EXPECT_EQ(check.id, "dns_system");
  EXPECT_EQ(check.path, "system");
  // The lookup goes through the operating system and not through a socket of the probe, so no
  // interface is reported.
  EXPECT_EQ(check.interface, "");
  EXPECT_EQ(check.status, "ok");
  EXPECT_EQ(check.detail, "OS resolver returned addresses. This check is not interface-bound.");
  EXPECT_FALSE(check.addresses.empty());

  // With its time already used up, the lookup has to fail even for a name that just resolved.
  const Check spent =
      LookupSystemDNS(base::Context::Background().WithTimeout(milliseconds(0)), "localhost", env);
  EXPECT_EQ(spent.status, "failed");
  // Unlike the trusted lookup, the text names no resolver with "on", since the operating system
  // picks it.
  EXPECT_EQ(spent.error, "lookup localhost: i/o timeout");
  EXPECT_EQ(spent.error_kind, "timeout");
}

}  // namespace
}  // namespace corvane::integrity
