// The client against the router lab's web server: TLS with the lab's CA, what goes on the
// wire, the body cap, redirects, time limits and the device binding. The client runs in
// the router namespace; the server in the WAN namespace records what arrived.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/httpclient/httpclient.h"
#include "testing/netns.h"
#include "testing/netns_lab.h"

namespace corvane::httpclient {
namespace {

using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::RouterLab;

using Outcome = std::expected<std::string, base::Error>;

// "<status> <body>" of an answer, or "error: <text>".
std::string Describe(const std::expected<Response, base::Error>& got) {
  // The blank after the status stays when the body is empty, so a bare redirect reads "302 " with
  // a trailing space.
  if (!got) return "error: " + got.error().Text();
  return std::to_string(got->status) + " " + got->body;
}

// A URL that NewRequest rejects comes back in the same form as a failed transfer, so Describe
// shows both alike.
std::expected<Response, base::Error> Get(const Client& client, const std::string& url,
                                         const base::Context& ctx = base::Context::Background()) {
  auto request = NewRequest("GET", url);
  if (!request) return std::unexpected(request.error());
  return client.Do(ctx, *request);
}

// The lab's web server on WAN `index`, its threads given time to start: a child forked
// while a new thread is still setting itself up can inherit the sanitizer allocator's lock
// held, and hang in its first allocation.
std::expected<testing::LabWebServer*, base::Error> StartWeb(RouterLab& lab, int index = 0) {
  auto web = lab.StartWanWeb(index);
  // The pause has to come before the caller's RunInRouter, which is where the child is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return web;
}

// The newline at the end adds no empty line, but one between two others is kept. "a\n\nb\n" gives
// three lines, which the size checks in the tests count on.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Targets(const std::vector<HttpRequestRecord>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

TEST(ClientInLab, SpeaksTlsWithTheConfiguredBundleAndSendsTheRequestAsBuilt) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  (*web)->Handle("/api", [](const HttpRequestRecord&) {
    // 201 in place of the usual 200 shows that the status is passed through from the server.
    HttpReply reply = HttpReply::Text(201, "made");
    reply.headers.emplace_back("X-Answer", "yes");
    return reply;
  });
  const std::string bundle = (*lab)->ca()->bundle_path();
  // The lambda hands its findings back as text, one line for each thing to check, and the test
  // splits it again below.
  auto seen = (*lab)->RunInRouter([&]() -> Outcome {
    Client client({.ca_bundle = bundle, .proxy = Proxy::kNone});
    auto request = NewRequest("POST", "https://192.0.2.2/api?b=2&a=1", R"({"a":1})");
    if (!request) return std::unexpected(request.error());
    // The empty value takes the separate path in the client's header list, where curl needs
    // another spelling to send such a header at all.
    request->headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
    request->basic_auth = BasicAuth{.username = "user", .password = "secret"};
    auto got = client.Do(base::Context::Background(), *request);
    // Asking in lower case for a header sent as "X-Answer" shows that the lookup ignores case. A
    // failed call still adds its empty line, so the count stays at three and the first line tells
    // the error.
    std::string out = Describe(got) + "\n" + (got ? got->HeaderValue("x-answer") : "") + "\n";
    // The same server again, now without the bundle: the handshake must fail, which proves that
    // the first call succeeded because of ca_bundle.
    return out + Describe(Get(Client({.proxy = Proxy::kNone}), "https://192.0.2.2/api")) + "\n";
  });
  ASSERT_TRUE(seen) << seen.error().Text();
  const auto lines = Lines(*seen);
  ASSERT_EQ(lines.size(), 3U) << *seen;
  EXPECT_EQ(lines[0], "201 made");
  EXPECT_EQ(lines[1], "yes");
  // Not trusted by the platform's store: the lab's CA is the configured bundle only.
  EXPECT_TRUE(lines[2].starts_with("error: GET \"https://192.0.2.2/api\": ")) << lines[2];
  // The full wording comes from the TLS library, so just the one word is looked for.
  EXPECT_NE(lines[2].find("certificate"), std::string::npos) << lines[2];

  const auto requests = (*web)->Requests();
  // One record for two calls: the untrusted handshake ended before any request was sent.
  ASSERT_EQ(requests.size(), 1U);
  const HttpRequestRecord& r = requests[0];
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.method, "POST");
  // The query keeps the order it was written in, with b before a.
  EXPECT_EQ(r.target, "/api?b=2&a=1");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  // at() throws for a missing name, so this also proves that the header arrived and was not
  // dropped for being empty.
  EXPECT_EQ(r.headers.at("x-empty"), "");
  // The caller's headers hold no Authorization; this one was made from basic_auth.
  EXPECT_EQ(r.headers.at("authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

TEST(ClientInLab, ReadsOneBytePastTheBodyLimit) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  (*web)->Handle("/exact", [](const HttpRequestRecord&) {
    // Exactly the limit of 1024 bytes. The body is full and still whole, as no further byte
    // arrives to set body_exceeded.
    return HttpReply::Text(200, std::string(1024, 'a'));
  });
  (*web)->Handle("/over", [](const HttpRequestRecord&) {
    // One byte too many, and with status 500, to show that a cut body does not hide the status.
    return HttpReply::Text(500, std::string(1025, 'b'));
  });
  (*web)->Handle("/big", [](const HttpRequestRecord&) { return HttpReply::Streamed(3 << 20); });
  auto seen = (*lab)->RunInRouter([&]() -> Outcome {
    const Client client({.proxy = Proxy::kNone});
    std::string out;
    for (const char* path : {"/exact", "/over", "/big"}) {
      auto request = NewRequest("GET", std::string("http://192.0.2.2") + path);
      if (!request) return std::unexpected(request.error());
      request->body_limit = 1024;
      auto got = client.Do(base::Context::Background(), *request);
      if (!got) return std::unexpected(got.error());
      // Do succeeds for all three paths; it is LimitedBody that turns a cut body into an error, so
      // a caller may choose to use the first 1024 bytes.
      auto body = got->LimitedBody();
      out += std::to_string(got->status) + " " + std::to_string(got->body.size()) + " " +
             (body ? "ok" : body.error().Text()) + "\n";
    }
    return out;
  });
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(Lines(*seen),
            (std::vector<std::string>{"200 1024 ok", "500 1024 response exceeds 1024 bytes",
                                      "200 1024 response exceeds 1024 bytes"}));
}

TEST(ClientInLab, RedirectsAreAnswersUnlessTheCallerFollowsThem) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  ASSERT_TRUE((*lab)->StartWanDNS({{"www.example.test", "192.0.2.2"}}));
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  // The handler keeps its own copy of the reply and gives the same one at each request, which
  // /loop depends on.
  auto reply = [](HttpReply r) { return [r](const HttpRequestRecord&) { return r; }; };
  (*web)->Handle("/moved", reply(HttpReply::Redirect(302, "/target")));
  (*web)->Handle("/target", reply(HttpReply::Text(200, "landed")));
  (*web)->Handle("/loop", reply(HttpReply::Redirect(302, "/loop")));
  (*web)->Handle("/away", reply(HttpReply::Redirect(307, "https://www.example.test/target")));
  (*web)->Handle("/ftp", reply(HttpReply::Redirect(302, "ftp://192.0.2.2/x")));
  // The stream is a temporary and closes at the end of its statement, so the file is complete
  // before RunInRouter puts it in the place of /etc/resolv.conf.
  const std::string resolv = (*lab)->dir() + "/resolv.conf";
  { std::ofstream(resolv) << "nameserver 192.0.2.2\n"; }
  const std::string bundle = (*lab)->ca()->bundle_path();
  const base::Error refused("redirect refused");

  auto seen = (*lab)->RunInRouter(
      [&]() -> Outcome {
        // No redirect_check is set, so the 302 itself is the answer and /target is not asked for.
        std::string out = Describe(Get(Client({.ca_bundle = bundle, .proxy = Proxy::kNone}),
                                       "https://192.0.2.2/moved")) +
                          "\n";
        // Filled through the reference held by redirect_check, so it has to outlive the clients
        // that use the check.
        std::string hops;
        Options follow{.ca_bundle = bundle, .proxy = Proxy::kNone};
        follow.redirect_check = [&](const netaddr::URL& next, int requests) -> base::Status {
          hops += next.String() + " " + std::to_string(requests) + ";";
          return {};
        };
        const Client client(follow);
        // A POST answered with 302 goes on as a GET without body; 307 keeps all but the
        // credentials, which stay with the first host.
        for (const char* path : {"/moved", "/away"}) {
          // Each path starts from a fresh POST with the same body and headers, so any difference
          // at /target comes from the redirect status and the host alone.
          auto request = NewRequest("POST", std::string("https://192.0.2.2") + path, "payload");
          if (!request) return std::unexpected(request.error());
          request->headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "text/plain"}};
          out += Describe(client.Do(base::Context::Background(), *request)) + "\n";
        }
        // Added before the loop below, whose redirects also pass through the check and would
        // append to it.
        out += hops + "\n";
        out += Describe(Get(client, "https://192.0.2.2/loop")) + "\n";
        // The target's scheme is turned down before the caller's check is asked. The error names
        // the URL that answered, not the ftp one.
        out += Describe(Get(client, "https://192.0.2.2/ftp")) + "\n";
        Options strict = follow;
        strict.redirect_check = [&](const netaddr::URL&, int) -> base::Status {
          return std::unexpected(refused);
        };
        auto stopped = Get(Client(strict), "https://192.0.2.2/moved");
        // base::Is finds the very error that the check returned, so a caller can tell its own
        // refusal from a failed transfer.
        out +=
            std::string(!stopped && base::Is(stopped.error(), refused) ? "refused" : "followed") +
            "\n";
        return out;
      },
      {{"/etc/resolv.conf", resolv}});
  ASSERT_TRUE(seen) << seen.error().Text();
  const auto lines = Lines(*seen);
  ASSERT_EQ(lines.size(), 7U) << *seen;
  EXPECT_EQ(lines[0], "302 ");
  EXPECT_EQ(lines[1], "200 landed");
  EXPECT_EQ(lines[2], "200 landed");
  // Both hops carry the number 1, since the count starts anew with each call to Do.
  EXPECT_EQ(lines[3], "https://192.0.2.2/target 1;https://www.example.test/target 1;");
  // The tenth answer still points onward and ends the call: ten requests are sent and no eleventh.
  EXPECT_EQ(lines[4], "error: GET \"https://192.0.2.2/loop\": stopped after 10 redirects");
  EXPECT_EQ(lines[5], "error: GET \"https://192.0.2.2/ftp\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(lines[6], "refused");

  const auto requests = (*web)->Requests();
  // Just the first five are compared; the loop, the ftp redirect and the refused call add more
  // behind them.
  ASSERT_GE(requests.size(), 5U);
  EXPECT_EQ(Targets({requests.begin(), requests.begin() + 5}),
            (std::vector<std::string>{"GET /moved", "POST /moved", "GET /target", "POST /away",
                                      "POST /target"}));
  // The 302 turned the POST into a GET, so neither the body nor its type may reach /target, while
  // the login stays because the host is the same.
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].headers.count("content-type"), 0U);
  EXPECT_EQ(requests[2].headers.at("authorization"), "Bearer tok") << "same host";
  // Both names lead to the same server address, so it is the host in the URL, not the address,
  // that decides whether credentials go along.
  EXPECT_EQ(requests[4].host, "www.example.test");
  EXPECT_EQ(requests[4].body, "payload");
  EXPECT_EQ(requests[4].headers.count("authorization"), 0U) << "another host";
}

TEST(ClientInLab, TimeLimitsAndTheContextEndACall) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  (*web)->Handle("/slow", [](const HttpRequestRecord&) {
    // Four times the 300 ms that either limit below allows, so neither call can get the answer in
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return HttpReply::Text(200, "late");
  });
  auto seen = (*lab)->RunInRouter([&]() -> Outcome {
    using std::chrono::milliseconds;
    const auto started = std::chrono::steady_clock::now();
    std::string out =
        Describe(Get(Client({.total_timeout = milliseconds(300), .proxy = Proxy::kNone}),
                     "http://192.0.2.2/slow")) +
        "\n";
    // Here the context sets the limit, with total_timeout left at its default, and the error must
    // be the context's own.
    auto ended = Get(Client({.proxy = Proxy::kNone}), "http://192.0.2.2/slow",
                     base::Context::Background().WithTimeout(milliseconds(300)));
    out += Describe(ended) + "\n";
    out += std::string(!ended && base::Is(ended.error(), base::kDeadlineExceeded) ? "deadline"
                                                                                  : "other") +
           "\n";
    // Taken inside the lambda, so starting the lab does not count. Two calls cut at 300 ms need
    // about 600 ms; a single one that waited for the answer would need 1200 ms and pass the bound
    // of 1100.
    const auto took = std::chrono::steady_clock::now() - started;
    out += std::string(took < std::chrono::milliseconds(1100) ? "fast" : "slow") + "\n";
    return out;
  });
  ASSERT_TRUE(seen) << seen.error().Text();
  const auto lines = Lines(*seen);
  ASSERT_EQ(lines.size(), 4U) << *seen;
  EXPECT_TRUE(lines[0].starts_with("error: GET \"http://192.0.2.2/slow\": ")) << lines[0];
  // The client's own limit shows curl's text, and the next line the context's, so a reader of the
  // error can tell which of the two ran out.
  EXPECT_NE(lines[0].find("timed out"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "error: GET \"http://192.0.2.2/slow\": context deadline exceeded");
  EXPECT_EQ(lines[2], "deadline");
  EXPECT_EQ(lines[3], "fast");
}

// The router's table sends 203.0.113.0/24 out of wan0, but 203.0.113.7 lives behind wan1:
// only a socket bound to wan1 reaches it, and then from wan1's own address.
TEST(ClientInLab, BoundSocketsLeaveThroughTheirDeviceWithItsAddress) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start({.wans = 2});
  ASSERT_TRUE(lab) << lab.error().Text();
  // Without a device the route sends the packets to the wrong WAN, so a connection that does
  // arrive can be credited to the binding.
  ASSERT_TRUE((*lab)->router().AddRoute("203.0.113.0/24", RouterLab::WanLink(0).peer_v4));
  ASSERT_TRUE((*lab)->wan(1).AddAddress("eth0", "203.0.113.7/32"));
  // The kernel completes the handshake for a listening socket by itself, so the peer can be read
  // after the client has given up.
  auto listener = testing::TcpListener::Open((*lab)->wan(1), "203.0.113.7", 8080);
  ASSERT_TRUE(listener) << listener.error().Text();

  // The bound round comes first and the unbound one second; an empty `want` stands for "nothing
  // may arrive".
  for (const auto& [device, want] :
       {std::pair{"wan1", RouterLab::WanLink(1).router_v4}, std::pair{"", std::string()}}) {
    SCOPED_TRACE(device);
    // Nobody accepts yet: a connection that arrives waits in the listener's queue, and the
    // request times out unanswered.
    auto seen = (*lab)->RunInRouter([&]() -> Outcome {
      // The total limit is longer than the one for connecting, so the bound request gets connected
      // and then runs out of time waiting for an answer.
      Client client({.connect_timeout = std::chrono::milliseconds(1000),
                     .total_timeout = std::chrono::milliseconds(1500),
                     .device = device,
                     .proxy = Proxy::kNone});
      return Describe(Get(client, "http://203.0.113.7:8080/"));
    });
    ASSERT_TRUE(seen) << seen.error().Text();
    // Both rounds end in an error, so this says nothing about the route; the listener's queue
    // below does.
    EXPECT_TRUE(seen->starts_with("error: GET \"http://203.0.113.7:8080/\": ")) << *seen;
    // A short wait is enough, since the client has finished and its connection is queued already.
    // Taking it also empties the queue for the next round.
    auto peer = listener->AcceptPeer(std::chrono::milliseconds(200));
    if (want.empty()) {
      EXPECT_FALSE(peer.has_value()) << "unbound, the request follows the table to wan0";
    } else {
      ASSERT_TRUE(peer.has_value()) << peer.error().Text();
      // The source address is the router's on wan1, so the binding chose the address as well as
      // the way out.
      EXPECT_EQ(*peer, want);
    }
  }
}

}  // namespace
}  // namespace corvane::httpclient
