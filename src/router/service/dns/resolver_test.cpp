/*
 * Checks the resolver and its parts against a scripted DNS server, without the machine's own
 * resolv.conf. Harness writes a resolv.conf of its own, sends each exchange through the real
 * UDPExchange to a local stub, and records which server was chosen and which names reached the
 * fallback. Table tests then compare addresses, TTLs and complete error texts, so a changed
 * wording or order of errors fails here. Later tests cover contexts that end early, an abandoned
 * lookup, IPv6 transport, canonical ordering and the platform lookup.
 */
#include "router/service/dns/resolver.h"

// Before ldns, which would otherwise define bool, true and false as macros.
#include <stdbool.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "router/service/dns/lookup.h"
#include "testing/stub_dns.h"
#include "testing/temp_dir.h"

namespace corvane::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::Doing;
using testing::Rcode;
using testing::Records;
using testing::StubDNSServer;
using testing::StubReply;

// The scripted fallback returns this error by default, so tests can look for it inside the joined
// error with base::Is.
const base::Error kNoSuchHost("lookup printer.lan: no such host");

// `text` with every "{}" replaced by `value`.
std::string Fill(std::string text, const std::string& value) {
  // The search goes on after the inserted value, so a "{}" inside the value itself would not be
  // replaced again.
  for (size_t at = text.find("{}"); at != std::string::npos;
       at = text.find("{}", at + value.size())) {
    text.replace(at, 2, value);
  }
  return text;
}

std::vector<std::string> Texts(const std::vector<netaddr::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// A text that does not parse becomes an invalid address instead of being dropped, so the result
// has as many entries as the input.
std::vector<netaddr::Addr> Addrs(const std::vector<std::string>& texts) {
  std::vector<netaddr::Addr> out;
  for (const auto& t : texts) {
    auto a = netaddr::ParseAddr(t);
    out.push_back(a ? *a : netaddr::Addr());
  }
  return out;
}

// A resolver whose resolv.conf is a file of the test's, whose exchanges go to a stub server
// (the server text the resolver chose is recorded), and whose fallback is scripted.
struct Harness {
  testing::TempDir dir;
  std::unique_ptr<StubDNSServer> stub;
  // One entry per exchange, hence two for a lookup that reaches the queries: A and AAAA.
  std::vector<std::string> servers;
  // The name as the fallback received it, after trimming; stays empty when the direct answer was
  // enough.
  std::vector<std::string> fallback_names;

  // Starts a new stub and rewrites resolv.conf on each call, so one Harness serves one resolver at
  // a time. The short default timeout keeps silent servers cheap: two unanswered queries cost
  // about 300 ms.
  SystemDNSHostResolverOptions Options(
      std::map<ldns_rr_type, StubReply> replies,
      std::expected<std::vector<std::string>, base::Error> fallback = std::unexpected(kNoSuchHost),
      const std::string& resolv_conf = "nameserver 192.0.2.53\n",
      std::chrono::nanoseconds timeout = milliseconds(150)) {
    stub = StubDNSServer::Start(std::move(replies));
    EXPECT_TRUE(stub);
    std::ofstream(dir.File("resolv.conf")) << resolv_conf;
    SystemDNSHostResolverOptions options;
    options.timeout = timeout;
    options.resolv_conf = dir.File("resolv.conf");
    // The endpoint the resolver chose is only recorded; the query goes to the stub, whose port is
    // not the 53 that NameserverEndpoint writes.
    options.exchange = [this](const base::Context& ctx, const std::string& server,
                              const std::vector<uint8_t>& query, std::chrono::nanoseconds limit) {
      servers.push_back(server);
      return UDPExchange(ctx, stub->Endpoint(), query, limit);
    };
    // Takes no notice of its context, so it answers even after the caller's has ended;
    // CallerContextEndsTheExchangesEarly relies on this.
    options.fallback = [this, fallback](const base::Context&, std::string_view name)
        -> std::expected<std::vector<netaddr::Addr>, base::Error> {
      fallback_names.emplace_back(name);
      if (!fallback) return std::unexpected(fallback.error());
      return Addrs(*fallback);
    };
    return options;
  }

  SystemDNSHostResolver Resolver(
      std::map<ldns_rr_type, StubReply> replies,
      std::expected<std::vector<std::string>, base::Error> fallback = std::unexpected(kNoSuchHost),
      const std::string& resolv_conf = "nameserver 192.0.2.53\n",
      std::chrono::nanoseconds timeout = milliseconds(150)) {
    return SystemDNSHostResolver(
        Options(std::move(replies), std::move(fallback), resolv_conf, timeout));
  }
};

// The server text and the stub's query log are checked apart, since the first shows what was
// picked from resolv.conf and the second what was sent.
TEST(SystemDNSHostResolver, AsksTheFirstNameserverForAThenAAAAOfTheTrimmedName) {
  const struct {
    const char* name;
    const char* resolv_conf;
    const char* want_server;
  } cases[] = {
      {"ipv4", "# home\nsearch lan\nnameserver 192.0.2.53\nnameserver 198.51.100.53\n",
       "192.0.2.53:53"},
      {"ipv6", "nameserver 2001:db8::53\nnameserver 192.0.2.53\n", "[2001:db8::53]:53"},
      {"unparsable lines skipped",
       "; x\nnameserver\nnameserver resolver.lan\nnameserver\t192.0.2.54 # y\n", "192.0.2.54:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto resolver =
        h.Resolver({{LDNS_RR_TYPE_A, Records({"printer.lan. 300 IN A 192.0.2.10"})},
                    {LDNS_RR_TYPE_AAAA, Records({"printer.lan. 60 IN AAAA 2001:db8::10"})}},
                   std::unexpected(kNoSuchHost), c.resolv_conf);
    // Spaces, a tab, a newline and the final dot must all go, and then one dot comes back: the
    // stub sees "printer.lan.".
    auto answer = resolver.LookupIPAddrWithTTL(base::Context::Background(), " \tprinter.lan. \n");
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(Texts(answer->addrs), (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
    // The smaller of 300 from the A record and 60 from the AAAA record.
    EXPECT_EQ(answer->ttl, seconds(60));
    // The same server twice: the second nameserver line is not used for AAAA.
    EXPECT_EQ(h.servers, (std::vector<std::string>{c.want_server, c.want_server}));
    EXPECT_EQ(h.stub->Queries(), (std::vector<std::string>{"printer.lan. A", "printer.lan. AAAA"}));
    EXPECT_TRUE(h.fallback_names.empty());

    // Every call reads resolv.conf again.
    std::ofstream(h.dir.File("resolv.conf"), std::ios::trunc) << "nameserver 198.51.100.7\n";
    // The same resolver object must now pick the new server, which shows that it kept nothing from
    // the first call.
    auto plain = resolver.LookupIPAddr(base::Context::Background(), "printer.lan");
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(Texts(*plain), Texts(answer->addrs));
    EXPECT_EQ(h.servers.back(), "198.51.100.7:53");
  }
}

// Names made only of spaces and dots are empty after trimming. The fallback is scripted to
// succeed, so an error proves that it was not asked.
TEST(SystemDNSHostResolver, EmptyHostFailsWithoutAnyQuery) {
  for (const char* host : {"", " \t\n", ".", "...", " .. "}) {
    SCOPED_TRACE(base::Quote(host));
    Harness h;
    auto resolver = h.Resolver({}, std::vector<std::string>{"192.0.2.1"});
    auto answer = resolver.LookupIPAddrWithTTL(base::Context::Background(), host);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Text(), "empty host");
    EXPECT_TRUE(h.servers.empty());
    EXPECT_TRUE(h.fallback_names.empty());
  }
}

// Each case must succeed from the direct queries alone, even where one of them fails, and so must
// leave the fallback unasked.
TEST(SystemDNSHostResolver, DirectAnswersKeepTheSmallestPositiveTTL) {
  using K = StubReply::Kind;
  // `a` and `aaaa` script the two replies; `want` is in textual order, not in the order of the
  // records.
  const struct {
    const char* name;
    StubReply a;
    StubReply aaaa;
    std::vector<std::string> want;
    seconds ttl;
  } cases[] = {
      {"A times out, AAAA answers",
       Doing(K::kSilence),
       Records({"printer.lan. 300 IN AAAA 2001:db8::2", "printer.lan. 60 IN AAAA 2001:db8::1"}),
       {"2001:db8::1", "2001:db8::2"},
       seconds(60)},
      {"TTL 0 never sets the minimum",
       Records({"printer.lan. 0 IN A 192.0.2.1", "printer.lan. 120 IN A 192.0.2.2"}),
       Records({}),
       {"192.0.2.1", "192.0.2.2"},
       seconds(120)},
      {"all TTLs 0",
       Records({"printer.lan. 0 IN A 192.0.2.1"}),
       Records({"printer.lan. 0 IN AAAA 2001:db8::1"}),
       {"192.0.2.1", "2001:db8::1"},
       seconds(0)},
      {"same address twice, mapped and textual order",
       Records({"printer.lan. 30 IN A 10.0.0.9", "printer.lan. 30 IN A 10.0.0.10",
                "printer.lan. 30 IN A 10.0.0.9"}),
       Records({"printer.lan. 30 IN AAAA ::ffff:10.0.0.10", "printer.lan. 30 IN AAAA 2001:db8::1"}),
       {"10.0.0.10", "10.0.0.9", "2001:db8::1"},
       seconds(30)},
      {"records of the CNAME target count",
       Records({"printer.lan. 300 IN CNAME nas.lan.", "nas.lan. 90 IN A 192.0.2.7"}),
       Records({"printer.lan. 300 IN CNAME nas.lan."}),
       {"192.0.2.7"},
       seconds(90)},
      {"A SERVFAIL, AAAA answers",
       Rcode(LDNS_RCODE_SERVFAIL),
       Records({"printer.lan. 45 IN AAAA 2001:db8::5"}),
       {"2001:db8::5"},
       seconds(45)},
      {"malformed A answer, AAAA answers",
       Doing(K::kGarbage),
       Records({"printer.lan. 45 IN AAAA 2001:db8::5"}),
       {"2001:db8::5"},
       seconds(45)},
      {"an answer with another id is not the answer",
       Doing(K::kStrangerFirst),
       Records({}),
       {"192.0.2.10"},
       seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto resolver = h.Resolver({{LDNS_RR_TYPE_A, c.a}, {LDNS_RR_TYPE_AAAA, c.aaaa}});
    auto answer = resolver.LookupIPAddrWithTTL(base::Context::Background(), "printer.lan");
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(Texts(answer->addrs), c.want);
    EXPECT_EQ(answer->ttl, c.ttl);
    EXPECT_TRUE(h.fallback_names.empty());
  }
}

// Runs each failing pair of replies twice: with a fallback that fails, to check the joined text,
// and with one that answers, to check that the direct errors vanish.
TEST(SystemDNSHostResolver, DirectFailuresFallBackAndJoinWithTheFallbackError) {
  using K = StubReply::Kind;
  // A CNAME without its target's addresses is NOERROR and adds no error, so two of them lead to
  // the general "no usable A or AAAA records".
  const StubReply cname_only = Records({"printer.lan. 300 IN CNAME nas.lan."});
  const std::string fallback_text = "; fallback resolver: lookup printer.lan: no such host";
  const struct {
    const char* name;
    StubReply a;
    StubReply aaaa;
    std::string want_error;  // the text before the fallback's part
  } cases[] = {
      {"NXDOMAIN twice", Rcode(LDNS_RCODE_NXDOMAIN), Rcode(LDNS_RCODE_NXDOMAIN),
       "NXDOMAIN; NXDOMAIN"},
      {"other response codes", Rcode(LDNS_RCODE_SERVFAIL), Rcode(LDNS_RCODE_REFUSED),
       "SERVFAIL; REFUSED"},
      {"one failure, one empty answer", Records({}), Rcode(LDNS_RCODE_NXDOMAIN), "NXDOMAIN"},
      {"CNAME only", cname_only, cname_only, "no usable A or AAAA records"},
      {"empty datagrams", Doing(K::kEmpty), Doing(K::kEmpty),
       "empty DNS response; empty DNS response"},
      {"both silent", Doing(K::kSilence), Doing(K::kSilence),
       "dns exchange with {}: i/o timeout; dns exchange with {}: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto resolver = h.Resolver({{LDNS_RR_TYPE_A, c.a}, {LDNS_RR_TYPE_AAAA, c.aaaa}});
    auto answer = resolver.LookupIPAddrWithTTL(base::Context::Background(), "printer.lan");
    ASSERT_FALSE(answer);
    // The endpoint is known only once the stub runs, so the table holds "{}" and Fill puts it in.
    const std::string endpoint = h.stub->Endpoint();
    EXPECT_EQ(answer.error().Text(), Fill(c.want_error, endpoint) + fallback_text);
    // The fallback's error must stay findable inside the joined one, not just appear in its text.
    EXPECT_TRUE(base::Is(answer.error(), kNoSuchHost));
    EXPECT_EQ(h.fallback_names, std::vector<std::string>{"printer.lan"});

    // The same failure with a fallback that answers: its addresses, canonical, TTL 0.
    Harness ok;
    auto rescued =
        ok.Resolver({{LDNS_RR_TYPE_A, c.a}, {LDNS_RR_TYPE_AAAA, c.aaaa}},
                    std::vector<std::string>{"192.0.2.9", "::ffff:192.0.2.9", "10.0.0.1"});
    auto fallback = rescued.LookupIPAddrWithTTL(base::Context::Background(), "printer.lan.");
    ASSERT_TRUE(fallback) << fallback.error().Text();
    EXPECT_EQ(Texts(fallback->addrs), (std::vector<std::string>{"10.0.0.1", "192.0.2.9"}));
    EXPECT_EQ(fallback->ttl, seconds(0));
  }
}

// A reply that cannot be parsed counts as the failure of its own query: the AAAA query is still
// sent, and its NXDOMAIN follows the parse error in the joined text.
TEST(SystemDNSHostResolver, MalformedAnswersAreTransportErrorsOfTheirQuery) {
  Harness h;
  auto resolver = h.Resolver({{LDNS_RR_TYPE_A, Doing(StubReply::Kind::kGarbage)},
                              {LDNS_RR_TYPE_AAAA, Rcode(LDNS_RCODE_NXDOMAIN)}});
  auto answer = resolver.LookupIPAddrWithTTL(base::Context::Background(), "printer.lan");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(),
            "unpack DNS answer: question section incomplete; NXDOMAIN; fallback resolver: lookup "
            "printer.lan: no such host");
}

// A resolv.conf that names no server, or that cannot be read, ends the direct stage before any
// exchange, and the fallback is still asked.
TEST(SystemDNSHostResolver, ResolvConfProblemsFallBack) {
  const struct {
    const char* name;
    const char* resolv_conf;  // nullptr: no file
    const char* want;
  } cases[] = {
      {"no nameserver", "search lan\n# nameserver 192.0.2.53\n", "no nameservers in resolv.conf"},
      {"unreadable", nullptr, "open {}: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto resolver =
        h.Resolver({}, std::unexpected(kNoSuchHost), c.resolv_conf ? c.resolv_conf : "");
    // Options has already written a file; removing it now is early enough, because the resolver
    // opens it only during the lookup.
    if (c.resolv_conf == nullptr) std::filesystem::remove(h.dir.File("resolv.conf"));
    auto answer = resolver.LookupIPAddrWithTTL(base::Context::Background(), "printer.lan");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Text(), Fill(c.want, h.dir.File("resolv.conf")) +
                                         "; fallback resolver: lookup printer.lan: no such host");
    // No server was chosen, so the exchange callback must not have run.
    EXPECT_TRUE(h.servers.empty());
    EXPECT_EQ(h.fallback_names, std::vector<std::string>{"printer.lan"});
  }
}

TEST(SystemDNSHostResolver, CallerContextEndsTheExchangesEarly) {
  Harness h;
  // With 5 seconds per exchange, two silent queries would take 10 seconds; only the caller's 200
  // ms can end them sooner.
  auto resolver = h.Resolver({{LDNS_RR_TYPE_A, Doing(StubReply::Kind::kSilence)},
                              {LDNS_RR_TYPE_AAAA, Doing(StubReply::Kind::kSilence)}},
                             std::unexpected(kNoSuchHost), "nameserver 192.0.2.53\n", seconds(5));
  const auto start = std::chrono::steady_clock::now();
  auto answer = resolver.LookupIPAddrWithTTL(
      base::Context::Background().WithTimeout(milliseconds(200)), "printer.lan");
  // Well below a single exchange's timeout, yet with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  ASSERT_FALSE(answer);
  // The first exchange uses up the 200 ms and the second finds the context already ended, so both
  // report the deadline rather than "i/o timeout".
  EXPECT_EQ(answer.error().Text(),
            Fill("dns exchange with {}: context deadline exceeded; dns exchange with {}: context "
                 "deadline exceeded; fallback resolver: lookup printer.lan: no such host",
                 h.stub->Endpoint()));

  // Cancelled before the call: no query leaves.
  Harness cancelled;
  auto quiet = cancelled.Resolver({});
  // The resolver still goes through both exchanges and the fallback; it is UDPExchange that
  // returns the context's error without sending.
  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto refused = quiet.LookupIPAddrWithTTL(ctx, "printer.lan");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            Fill("dns exchange with {}: context canceled; dns exchange with {}: context canceled; "
                 "fallback resolver: lookup printer.lan: no such host",
                 cancelled.stub->Endpoint()));
  EXPECT_TRUE(cancelled.stub->Queries().empty());
}

// Two quick NXDOMAIN replies lead straight to a fallback that never returns by itself within the
// 300 ms, so only RunAbandonable can bring the call back.
TEST(SystemDNSHostResolver, CallerContextAbandonsAHungFallback) {
  // The platform resolver stands in as a call that hangs until the test lets it go.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool finished = false;
  };
  // Shared, because the lookup thread may still use the gate after this test's own variables are
  // gone.
  auto gate = std::make_shared<Gate>();
  Harness h;
  SystemDNSHostResolverOptions options =
      h.Options({{LDNS_RR_TYPE_A, Rcode(LDNS_RCODE_NXDOMAIN)},
                 {LDNS_RR_TYPE_AAAA, Rcode(LDNS_RCODE_NXDOMAIN)}});
  // Replaces the scripted fallback of the Harness; its context is passed on, since that is what
  // ends the wait.
  options.fallback = [gate](const base::Context& ctx, std::string_view) {
    return RunAbandonable(ctx, [gate]() -> std::expected<std::vector<netaddr::Addr>, base::Error> {
      // The thread holds the mutex except while it waits, so both flags are read and written under
      // the lock.
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
      gate->finished = true;
      gate->cv.notify_all();
      return Addrs({"192.0.2.1"});
    });
  };
  SystemDNSHostResolver resolver(std::move(options));

  const auto start = std::chrono::steady_clock::now();
  auto answer = resolver.LookupIPAddrWithTTL(
      base::Context::Background().WithTimeout(milliseconds(300)), "printer.lan");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(),
            "NXDOMAIN; NXDOMAIN; fallback resolver: context deadline exceeded");
  // Shows that the context's error passes through the resolver's joined error still wrapped.
  EXPECT_TRUE(base::Is(answer.error(), base::kDeadlineExceeded));

  // The abandoned lookup still finishes on its own thread, its result dropped.
  std::unique_lock lock(gate->mu);
  gate->open = true;
  gate->cv.notify_all();
  // wait_for releases the mutex while it sleeps, which lets the lookup thread wake, set `finished`
  // and leave; keeping the lock throughout would block it.
  EXPECT_TRUE(gate->cv.wait_for(lock, seconds(5), [&] { return gate->finished; }));
}

// Calls LookupDNS and UDPExchange directly, with no resolver and no fallback in between, so an
// error here comes from the exchange itself.
TEST(UDPExchange, ReachesIPv6ServersAndReportsRefusal) {
  // Only A is scripted; the outcome for AAAA does not matter, since one gathered address is enough
  // for LookupDNS.
  auto stub = StubDNSServer::Start({{LDNS_RR_TYPE_A, Records({"printer.lan. 60 IN A 192.0.2.10"})}},
                                   /*v6=*/true);
  if (!stub) GTEST_SKIP() << "no IPv6 loopback here";
  SystemDNSHostResolverOptions options;
  testing::TempDir dir;
  std::ofstream(dir.File("resolv.conf")) << "nameserver ::1\n";
  options.resolv_conf = dir.File("resolv.conf");
  options.timeout = seconds(2);
  // The port is what follows the last colon, because an IPv6 endpoint has colons in its address
  // too.
  const std::string port = stub->Endpoint().substr(stub->Endpoint().rfind(':') + 1);
  std::string asked;
  // `asked` keeps the endpoint LookupDNS built, while the query goes to the port the stub really
  // listens on.
  options.exchange = [&](const base::Context& ctx, const std::string& server,
                         const std::vector<uint8_t>& query, std::chrono::nanoseconds limit) {
    asked = server;
    return UDPExchange(ctx, "[::1]:" + port, query, limit);
  };
  auto answer = LookupDNS(base::Context::Background(), "printer.lan", options);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(asked, "[::1]:53");
  EXPECT_EQ(Texts(answer->addrs), std::vector<std::string>{"192.0.2.10"});

  // A port where nothing listens: the ICMP answer ends the wait before the timeout.
  const std::string closed = stub->Endpoint();
  stub.reset();
  // The two bytes are just a message id; no reply is expected, so no full query is needed.
  auto refused = UDPExchange(base::Context::Background(), closed, {0x12, 0x34}, seconds(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dns exchange with " + closed + ": connection refused");
}

TEST(CanonicalIPAddrs, DeduplicatesUnmapsAndSortsByText) {
  std::vector<netaddr::Addr> in =
      Addrs({"10.0.0.9", "2001:db8::1", "203.0.113.5", "10.0.0.10", "::ffff:192.0.2.1", "192.0.2.1",
             "fe80::1%eth0", "fe80::1%eth1", "2001:DB8:0:0::1"});
  in.emplace_back();  // no address
  EXPECT_EQ(Texts(CanonicalIPAddrs(in)),
            (std::vector<std::string>{"10.0.0.10", "10.0.0.9", "192.0.2.1", "2001:db8::1",
                                      "203.0.113.5", "fe80::1%eth1"}));
  EXPECT_TRUE(CanonicalIPAddrs({}).empty());
}

// getaddrinfo turns numeric names into addresses without asking a server, so this runs without a
// network.
TEST(PlatformLookupIPAddr, AnswersNumericNamesAndHonoursAnEndedContext) {
  auto v4 = PlatformLookupIPAddr(base::Context::Background(), "192.0.2.7");
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ(Texts(*v4), std::vector<std::string>{"192.0.2.7"});
  auto v6 = PlatformLookupIPAddr(base::Context::Background(), "2001:db8::7");
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(Texts(*v6), std::vector<std::string>{"2001:db8::7"});

  const base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  // The context has ended before the call, so RunAbandonable returns its error without starting a
  // thread, although this numeric name would resolve.
  auto refused = PlatformLookupIPAddr(ended, "192.0.2.7");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::kCanceled));
}

}  // namespace
}  // namespace corvane::service
