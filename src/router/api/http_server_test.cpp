/*
 * Drives the HTTP server through real loopback sockets and checks the bytes, the closing and the
 * timing that a client observes. A test starts a server with its own settings and handler, or with
 * Echo, whose answer spells out method, path, query, body size and host, so that one string
 * comparison shows how the request was parsed. Handlers and hooks run on the server's threads,
 * hence the atomics and the promises that hold a handler at a known point. Such a promise has to
 * be fulfilled before the test waits for the held answer. Where the order of events matters, short
 * sleeps or polling loops give the server time to reach the state under test.
 */
#include "router/api/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "router/api/detail/http_date.h"
#include "router/api/http_server_fixture_test.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"
#include "testing/test_cert.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

// All four requests share one connection, so each answer must end exactly where its framing says,
// or the next Read would start in the wrong place.
TEST(HttpServer, ServesKeepAliveRequestsAndHeadWithoutBody) {
  Running running(Echo);
  testing::RawClient client(running.Address());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h:1\r\n\r\n"));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The path reaches the handler decoded (%20 is a space), the query is split off without its
  // question mark, and the host keeps its port.
  EXPECT_EQ(first->body, "GET /a b q=x=1 body=0 host=h:1");
  ASSERT_TRUE(client.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
  auto second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST /p q= body=3 host=h");
  ASSERT_TRUE(client.Send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = client.Read(5s, true);
  ASSERT_TRUE(head);
  // 24 is the length of "HEAD /h q= body=0 host=h": the answer declares the body the handler wrote
  // but does not send it.
  EXPECT_EQ(head->Header("Content-Length"), "24");
  EXPECT_EQ(head->body, "");
  // Body bytes sent after the HEAD answer by mistake would be read as the start of this one, so a
  // correct answer here shows that none were.
  ASSERT_TRUE(client.Send("GET /after-head HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto after = client.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after-head q= body=0 host=h");
}

// The head of an answer: the handler's fields in their order, with the framing fields it
// set replaced by the server's own and a Date of its own kept; no length where the status
// has no body.
TEST(HttpServer, AnswerHeadIsTheHandlersFieldsAndTheServersFraming) {
  // The handler sets a false length (99 for a body of 4 bytes) and asks for close, in varied
  // letter case. Neither may reach the client: the names have to be matched without regard to case
  // and the connection has to stay open.
  Running running([](Request& req, Response& res) {
    res.status = req.path == "/empty" ? 204 : 404;
    res.headers.Add("X-First", "1");
    res.headers.Add("content-length", "99");
    res.headers.Add("CONNECTION", "close");
    if (req.path == "/dated") res.headers.Add("date", "Mon, 01 Jan 2024 00:00:00 GMT");
    res.headers.Add("X-Last", "");
    if (res.status != 204) res.body = "gone";
  });
  testing::RawClient client(running.Address());
  // Returns the status line and fields of one answer. The calls share one connection, so a 1.0
  // request has to ask for keep-alive, or the server would close before the next call.
  auto head_of = [&client](std::string_view path, std::string_view version = "1.1") {
    EXPECT_TRUE(client.Send(base::Sprintf("GET %s HTTP/%s\r\nHost: h\r\n%s\r\n", path, version,
                                          version == "1.0" ? "Connection: keep-alive\r\n" : "")));
    auto res = client.Read(2s);
    return res ? res->head : std::string("no answer");
  };
  const std::string dated = head_of("/dated");
  EXPECT_EQ(dated,
            "HTTP/1.1 404 Not Found\r\nX-First: 1\r\ndate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
            "X-Last: \r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4");
  const std::string fresh = head_of("/fresh", "1.0");
  // The server's own Date changes from run to run, so its line is cut out before the comparison
  // and parsed separately. The search for its end starts at date + 2 to step over the line break
  // that precedes the field; the value starts at date + 8, the length of that break plus "Date: ".
  const size_t date = fresh.find("\r\nDate: ");
  ASSERT_NE(date, std::string::npos) << fresh;
  const size_t date_end = fresh.find("\r\n", date + 2);
  EXPECT_EQ(fresh.substr(0, date) + fresh.substr(date_end),
            "HTTP/1.1 404 Not Found\r\nX-First: 1\r\nX-Last: \r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: keep-alive\r\nContent-Length: 4");
  EXPECT_TRUE(detail::ParseHTTPDate(fresh.substr(date + 8, date_end - date - 8)));
  // For a 204 only the part before the Date is compared, so the whole head is also searched for a
  // length, which could otherwise follow the Date unnoticed.
  const std::string empty = head_of("/empty");
  EXPECT_EQ(empty.substr(0, empty.find("\r\nDate: ")),
            "HTTP/1.1 204 No Content\r\nX-First: 1\r\nX-Last: ");
  EXPECT_EQ(empty.find("Content-Length"), std::string::npos) << empty;
}

// A handler sees its peer as "ip:port"; an IPv4 peer of a listener on every address is
// seen as IPv4 too.
TEST(HttpServer, RemoteAddressIsThePeersAddressAndPort) {
  for (const char* listen : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(listen);
    HttpServerSettings settings;
    settings.address = listen;
    HttpServer server(settings, [](Request& req, Response& res) { res.body = req.remote_addr; });
    ASSERT_TRUE(server.Listen());
    // Serve blocks until the server is closed, so it needs a thread of its own. Listen has to come
    // first, because only then is the port chosen for ":0" known to LocalAddress.
    auto serving = std::async(std::launch::async, [&server] { return server.Serve(); });
    const std::string local = server.LocalAddress();
    // The last colon is the one before the port, even if the host part contains colons itself. The
    // client connects over IPv4 in both rounds.
    testing::RawClient client("127.0.0.1" + local.substr(local.rfind(':')));
    sockaddr_in own{};
    socklen_t size = sizeof own;
    // The client's own end of the socket carries the port that the kernel picked for it, which is
    // the one the server must see as its peer's. It is in network byte order, hence ntohs below.
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &size), 0);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto res = client.Read(2s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "127.0.0.1:" + std::to_string(ntohs(own.sin_port)));
    server.Close();
    serving.wait();
  }
}

TEST(HttpServer, RefusesHeadersOverOneMebibyte) {
  Running running(Echo);
  // The result of Send is left unchecked, because the server may answer and close before it has
  // taken the whole header. What counts is the answer that comes back.
  auto send_with_header = [&](size_t value_size) {
    testing::RawClient client(running.Address());
    client.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(value_size, 'a') + "\r\n\r\n");
    return client.Read();
  };
  // 1,000,000 bytes stay below one mebibyte (1,048,576) with the rest of the head included. In the
  // second call the value alone fills the mebibyte, and the other header bytes take it over.
  auto small = send_with_header(1000 * 1000);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  auto big = send_with_header(1 << 20);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
}

TEST(HttpServer, CutsOffSlowHeadersAndIdleConnections) {
  HttpServerSettings settings;
  settings.read_header_timeout = 300ms;
  settings.idle_timeout = 300ms;
  Running running(Echo, settings);
  testing::RawClient slow(running.Address());
  const auto start = std::chrono::steady_clock::now();
  bool open = slow.Send("GET / HTTP/1.1\r\n");
  // Up to 20 lines, 50ms apart, keep the header unfinished for about a second. Each gap is far
  // shorter than 300ms, so a timer restarted by every line would not fire during the loop; the
  // limit has to run over the header as a whole. The loop ends early once a send fails.
  for (int i = 0; open && i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    open = slow.Send("X-A: b\r\n");
  }
  EXPECT_TRUE(slow.ClosedWithin(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The other case: a complete request is answered, the connection is kept alive, and then it is
  // closed because no further request arrives.
  testing::RawClient idle(running.Address());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.ClosedWithin(2s));
}

TEST(HttpServer, OverLimitBodyIsNotReadAndClosesTheConnection) {
  HttpServerSettings settings;
  settings.max_body_bytes = 100;
  Running running(Echo, settings);
  // Both bodies are 101 bytes, one over the limit; 65 is that size in hexadecimal. The handler
  // still runs, with an empty body and the too-large mark. The connection must close afterwards,
  // since the unread bytes would otherwise be taken for the next request.
  for (const std::string& framing :
       {std::string("Content-Length: 101\r\n\r\n") + std::string(101, 'x'),
        std::string("Transfer-Encoding: chunked\r\n\r\n65\r\n") + std::string(101, 'x') +
            "\r\n0\r\n\r\n"}) {
    testing::RawClient client(running.Address());
    ASSERT_TRUE(client.Send("POST /big HTTP/1.1\r\nHost: h\r\n" + framing));
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "POST /big q= body=0 too-large host=h");
    EXPECT_TRUE(client.ClosedWithin(2s));
  }
}

// Whether the connection still serves: a second request is answered.
bool StillServes(testing::RawClient& client) {
  // An earlier answer has to be read before this is called, or the Read below would take that one
  // for the answer to /next.
  if (!client.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
  auto res = client.Read(2s);
  return res && res->status == 200;
}

TEST(HttpServer, PersistenceAndFramingFollowTheRequest) {
  struct Case {
    const char* name;
    std::string request;
    int want_status;
    std::string want_body;  // "" when only the status matters
    bool want_open;
    // Compared in every case, unlike want_body: here "" means that the answer carries no such
    // field.
    std::string want_connection;  // the answer's Connection header
  };
  // Close wins over keep-alive wherever both appear, in one field or in two. A transfer coding
  // other than chunked gets 501, while framing that contradicts itself or cannot be represented
  // gets 400. After either error the end of the request is in doubt, so the connection closes. The
  // chunk size in the overflow case needs more than 64 bits and must be refused, not wrapped
  // around.
  const std::vector<Case> cases = {
      {"HTTP/1.0 closes unless asked", "GET /a HTTP/1.0\r\nHost: h\r\n\r\n", 200,
       "GET /a q= body=0 host=h", false, "close"},
      {"HTTP/1.0 with keep-alive stays",
       "GET /a HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n", 200, "", true, "keep-alive"},
      {"HTTP/1.0 keep-alive and close closes",
       "GET /a HTTP/1.0\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n", 200, "", false,
       "close"},
      {"HTTP/1.1 keep-alive and close closes",
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n", 200, "", false,
       "close"},
      {"HTTP/1.1 close in a second field",
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: Close\r\n\r\n", 200, "",
       false, "close"},
      {"HTTP/1.1 other tokens keep it", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: x-other\r\n\r\n",
       200, "", true, ""},
      {"second Host", "GET /a HTTP/1.1\r\nHost: h\r\nHost: other\r\n\r\n", 400, "", false, "close"},
      {"absolute form names the host",
       "GET http://192.0.2.1:8088/a?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", 200,
       "GET /a q=x=1 body=0 host=192.0.2.1:8088", true, ""},
      {"gzip before chunked",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       501, "", false, "close"},
      {"gzip alone", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501, "",
       false, "close"},
      {"gzip in a field of its own",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       501, "", false, "close"},
      {"chunked twice",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400,
       "", false, "close"},
      {"chunked with a length",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400, "", false, "close"},
      {"chunk size past 64 bits",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab",
       400, "", false, "close"},
      {"chunked in capitals",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200, "POST /a q= body=3 host=h", true, ""},
  };
  Running running(Echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection of its own for each case, since many of them end with the server closing it.
    testing::RawClient client(running.Address());
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.Read(2s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status);
    if (!c.want_body.empty()) {
      EXPECT_EQ(res->body, c.want_body);
    }
    EXPECT_EQ(res->Header("Connection"), c.want_connection);
    if (c.want_open) {
      EXPECT_TRUE(StillServes(client));
    } else {
      EXPECT_TRUE(client.ClosedWithin(2s));
    }
  }
}

// Past the ordinary limit a body is read only for a route that takes more, and only once
// the admission lets it: a refused caller is answered without the body being waited for.
TEST(HttpServer, LargeBodiesWaitForTheirAdmission) {
  HttpServerSettings settings;
  settings.max_body_bytes = 100;
  // 0 means that the route takes nothing beyond the ordinary limit. So /large accepts 101 to 1000
  // bytes after admission, and every other path stops at 100.
  settings.body_limit = [](const Request& req) -> size_t {
    return req.path == "/large" ? 1000 : 0;
  };
  std::atomic<int> admissions{0};
  // An Admission with pass set to false ends the request with the status and body written here:
  // the client gets "refused" and not Echo's text. The counter lets each case check whether the
  // admission was asked at all.
  settings.admit = [&admissions](Request& req, Response& res) {
    ++admissions;
    if (req.headers.Get("X-Admit") == "yes") return Admission{};
    res.status = 401;
    res.body = "refused";
    return Admission{.pass = false};
  };
  Running running(Echo, settings);
  struct Case {
    const char* name;
    std::string head;
    std::string body;      // sent after the head (after 100 Continue when expected)
    bool expect_continue;  // a 100 Continue comes before the body is sent
    int want_status;
    std::string want_body;
    int want_admissions;
    bool want_open;
  };
  // 1f4 is 500 in hexadecimal, within the route's limit of 1000.
  const std::string chunked_500 = "1f4\r\n" + std::string(500, 'c') + "\r\n0\r\n\r\n";
  // 258 is 600 in hexadecimal. Each chunk alone fits the limit of 1000 but the two add up to 1200,
  // so the limit has to be kept on the running total.
  const std::string chunked_1200 =
      "258\r\n" + std::string(600, 'c') + "\r\n258\r\n" + std::string(600, 'c') + "\r\n0\r\n\r\n";
  // Where the body is empty although the head announces one, nothing more is sent, and a prompt
  // answer shows that the server did not wait for it. A declared length settles some cases without
  // admission: 1001 is over the route's limit, 101 is over the ordinary one on /small, and 100 is
  // within it. Chunks announce no total, so for /large the admission comes first, and the 1200
  // bytes are found too large only after it.
  const std::vector<Case> cases = {
      {"refused with the body unsent",
       "POST /large HTTP/1.1\r\nHost: h\r\nContent-Length: 500\r\n\r\n", "", false, 401, "refused",
       1, false},
      {"admitted body is read",
       "POST /large HTTP/1.1\r\nHost: h\r\nX-Admit: yes\r\nContent-Length: 500\r\n\r\n",
       std::string(500, 'x'), false, 200, "POST /large q= body=500 host=h", 1, true},
      {"100 Continue only once admitted",
       "POST /large HTTP/1.1\r\nHost: h\r\nX-Admit: yes\r\nExpect: 100-continue\r\nContent-Length: "
       "500\r\n\r\n",
       std::string(500, 'x'), true, 200, "POST /large q= body=500 host=h", 1, true},
      {"refused instead of 100 Continue",
       "POST /large HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 500\r\n\r\n", "",
       false, 401, "refused", 1, false},
      {"chunks to a large route are admitted first",
       "POST /large HTTP/1.1\r\nHost: h\r\nX-Admit: yes\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked_500, false, 200, "POST /large q= body=500 host=h", 1, true},
      {"chunks of a refused caller are not read",
       "POST /large HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "", false, 401,
       "refused", 1, false},
      {"admitted chunks past the route's limit",
       "POST /large HTTP/1.1\r\nHost: h\r\nX-Admit: yes\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked_1200, false, 200, "POST /large q= body=0 too-large host=h", 1, false},
      {"past the route's limit: no admission, not read",
       "POST /large HTTP/1.1\r\nHost: h\r\nX-Admit: yes\r\nContent-Length: 1001\r\n\r\n", "", false,
       200, "POST /large q= body=0 too-large host=h", 0, false},
      {"ordinary route past the ordinary limit",
       "POST /small HTTP/1.1\r\nHost: h\r\nX-Admit: yes\r\nContent-Length: 101\r\n\r\n", "", false,
       200, "POST /small q= body=0 too-large host=h", 0, false},
      {"within the ordinary limit: no admission",
       "POST /large HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n", std::string(100, 'x'),
       false, 200, "POST /large q= body=100 host=h", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through all the cases, so each one looks at the difference.
    const int before = admissions.load();
    testing::RawClient client(running.Address());
    ASSERT_TRUE(client.Send(c.head));
    // The interim answer is read before any body byte is sent, which shows that the server does
    // not hold it back until data arrives. In the refused Expect case this step is skipped, so the
    // first answer read has to be the 401 itself.
    if (c.expect_continue) {
      auto interim = client.Read(2s);
      ASSERT_TRUE(interim);
      EXPECT_EQ(interim->status, 100);
    }
    if (!c.body.empty()) {
      ASSERT_TRUE(client.Send(c.body));
    }
    auto res = client.Read(2s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_EQ(res->body, c.want_body);
    EXPECT_EQ(admissions.load() - before, c.want_admissions);
    if (c.want_open) {
      EXPECT_TRUE(StillServes(client));
    } else {
      EXPECT_TRUE(client.ClosedWithin(2s));
    }
  }
}

// Threads of this process, from /proc.
int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The number follows the 8 characters of "Threads:" after white space, which atoi skips.
    // Without such a line the result is -1.
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

TEST(HttpServer, WorkersAreBoundedAndEndWhenIdle) {
  HttpServerSettings settings;
  settings.max_workers = 3;
  settings.worker_idle_timeout = 100ms;
  std::atomic<int> running_now{0};
  std::atomic<int> most{0};
  Running running(
      [&](Request&, Response& res) {
        const int now = ++running_now;
        // Raises the recorded maximum without a lock. With now at 3 and seen at 1, another handler
        // may store 2 first; the exchange then fails, loads 2 into seen and tries again. The loop
        // ends once 3 is stored or a value at least as high is found.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Holding each request for 50ms makes them overlap: 12 requests on 3 workers need about
        // four rounds.
        std::this_thread::sleep_for(50ms);
        --running_now;
        res.body = "done";
      },
      settings);
  testing::RawClient warm(running.Address());
  ASSERT_TRUE(StillServes(warm));
  // Polls for up to 4 seconds (200 times 20ms) and returns the last count even if it is not the
  // wanted one, so that the caller's comparison shows the real number.
  auto settled = [](int want) {
    int threads = ProcessThreads();
    for (int i = 0; i < 200 && threads != want; ++i) {
      std::this_thread::sleep_for(20ms);
      threads = ProcessThreads();
    }
    return threads;
  };
  // The baseline for the end of the test. Should the worker be gone before the first count, the
  // wanted number is never reached, the wait runs out and the true count is returned all the same.
  const int idle = settled(ProcessThreads() - 1);  // the warm-up's worker ends
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<testing::RawClient>(running.Address()));
    ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  for (auto& client : clients) {
    auto res = client->Read(10s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "done");
  }
  // Exactly 3: more would break the cap, and fewer would mean that the requests did not use all
  // the workers allowed.
  EXPECT_EQ(most.load(), 3);
  // The 12 connections are still open here, so returning to the baseline also shows that a
  // kept-alive connection holds no thread.
  EXPECT_EQ(settled(idle), idle);
  // The pool grows again on demand.
  EXPECT_TRUE(StillServes(*clients.front()));
}

// At the cap a new connection takes the place of the one waiting longest for a request, a
// kept-alive one before one that has sent nothing; with every one in a request it is closed.
TEST(HttpServer, ConnectionCapMakesRoomFromTheLongestWaiting) {
  HttpServerSettings settings;
  settings.max_connections = 3;
  // One I/O thread, which accepts the connections one by one in the order they were made,
  // those that have sent nothing too.
  settings.io_threads = 1;
  settings.defer_accept = false;
  std::promise<void> release;
  // A shared future, because three handlers wait on it at once and a single set_value has to let
  // them all go.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  Running running(
      [released, &holding](Request& req, Response& res) {
        if (req.path == "/hold") {
          ++holding;
          released.wait();
        }
        res.body = req.path;
      },
      settings);
  // An answered connection waits for its next request a moment after its client has read
  // the answer.
  auto answered = [](testing::RawClient& c, std::string_view path) {
    if (!c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
    auto res = c.Read(2s);
    std::this_thread::sleep_for(200ms);
    return res && res->body == path;
  };
  testing::RawClient kept(running.Address());
  ASSERT_TRUE(answered(kept, "/kept"));
  // With these two the cap of 3 is full: kept, fresh_b and fresh_c. The connection d then pushes
  // out kept, and e pushes out d, although b and c have been waiting longer, because those two
  // have sent nothing yet.
  testing::RawClient fresh_b(running.Address());
  testing::RawClient fresh_c(running.Address());
  testing::RawClient d(running.Address());
  ASSERT_TRUE(answered(d, "/d"));  // in the place of the kept-alive one, not a fresh one
  EXPECT_TRUE(kept.ClosedWithin(2s));
  testing::RawClient e(running.Address());
  ASSERT_TRUE(answered(e, "/e"));  // d is kept alive now: it goes
  EXPECT_TRUE(d.ClosedWithin(2s));

  std::vector<std::unique_ptr<testing::RawClient>> holders;
  for (int i = 0; i < 3; ++i) {  // e, then b, then c make room, in that order
    holders.push_back(std::make_unique<testing::RawClient>(running.Address()));
    ASSERT_TRUE(holders.back()->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
    testing::RawClient& gone = i == 0 ? e : i == 1 ? fresh_b : fresh_c;
    EXPECT_TRUE(gone.ClosedWithin(2s)) << i;
  }
  // The closed connections show only that room was made. The refusal below needs all three places
  // to be inside a request, so the test waits up to 2 seconds until each handler has counted
  // itself.
  for (int i = 0; i < 200 && holding.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding.load(), 3);
  testing::RawClient refused(running.Address());
  // The send may succeed or fail, depending on when the server closes the connection; only the
  // absence of an answer is checked.
  refused.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(refused.Read(1s));
  release.set_value();
  for (auto& holder : holders) {
    auto res = holder->Read(2s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "/hold");
  }
}

// A connection that has sent nothing is left to the kernel: it takes no place under the cap
// and does not stand before a request made after it, and it is served once it sends.
TEST(HttpServer, AConnectionThatSentNothingWaitsInTheKernel) {
  // With a single place, a wrongly accepted silent connection would show at once: it would have to
  // be closed to make room for the asking one, and its own request at the end would go unanswered.
  // Unlike the tests that set defer_accept to false, this one keeps the default.
  HttpServerSettings settings;
  settings.max_connections = 1;
  settings.io_threads = 1;
  Running running(Echo, settings);
  testing::RawClient silent(running.Address());
  // The client counts as connected although the server has not accepted it, because the kernel
  // completes the TCP handshake on its own.
  ASSERT_TRUE(silent.Connected());
  {
    testing::RawClient asking(running.Address());
    // Connection: close frees the only place once the answer is out, before the silent client
    // sends its request.
    ASSERT_TRUE(asking.Send("GET /asking HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto res = asking.Read(2s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET /asking q= body=0 host=h");
    EXPECT_TRUE(asking.ClosedWithin(2s));
  }
  ASSERT_TRUE(silent.Send("GET /silent HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = silent.Read(2s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET /silent q= body=0 host=h");
}

// The threads take turns at the listener: connections that come one after another from
// several clients, each while another thread may be accepting, are every one served, none
// left in the kernel for a later connection to wake the threads.
TEST(HttpServer, EveryConnectionIsTakenWhileTheThreadsTakeTurns) {
  HttpServerSettings settings;
  settings.io_threads = 4;
  Running running(Echo, settings);
  constexpr int kClients = 8;
  constexpr int kEach = 150;
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value, as the loop variable changes while the threads run.
    // A failed step ends the thread without counting, so a single lost connection leaves the total
    // below 8 times 150, or 1200.
    clients.emplace_back([&running, &served, c] {
      for (int i = 0; i < kEach; ++i) {
        testing::RawClient client(running.Address());
        const std::string path = "/c" + std::to_string(c) + "-" + std::to_string(i);
        if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")) {
          return;
        }
        auto res = client.Read(2s);
        // Each path is used once in the whole test, so an answer meant for another connection
        // would be noticed.
        if (!res || res->body != "GET " + path + " q= body=0 host=h") return;
        served.fetch_add(1);
        // Now and then a pause, so that a connection often comes to an idle server.
        if (i % 16 == c % 16) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(served.load(), kClients * kEach);
}

// Out of descriptors, the listener keeps trying and says so once per interval, not per try.
TEST(HttpServer, AcceptFailuresAreReportedOncePerInterval) {
  HttpServerSettings settings;
  settings.max_connections = 100;
  Running running(Echo, settings);
  testing::RawClient warm(running.Address());
  ASSERT_TRUE(StillServes(warm));
  // Sockets made while descriptors last, connected once they are out: they wait in the
  // listener's backlog.
  const size_t colon = running.Address().rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(running.Address().c_str() + colon + 1)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> sockets;
  // Creating a socket takes a descriptor but connecting one does not, so they have to exist before
  // the limit is lowered.
  for (int i = 0; i < 5; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A new descriptor takes the lowest free number: a limit there leaves none.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The limit is one more than the highest number allowed. If dup returned 12, then 0 to 11 are in
  // use and a limit of 12 leaves no number for accept. Descriptors already open go on working.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int fd : sockets) {
    // Connecting and sending succeed without an accept: the kernel completes the connection and
    // buffers the request.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // Retries start 5ms apart, so this leaves time for many failed accepts, of which only the first
  // may be reported.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // No new connection comes after the limit is lifted, so these are answered only if the listener
  // has kept trying by itself.
  for (int fd : sockets) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char answer[64] = {};
    // "HTTP/1.1 200" is 12 characters long, so more than that has to arrive. Reading one byte less
    // than the zeroed buffer holds keeps the text terminated for the string_view below.
    EXPECT_GT(::recv(fd, answer, sizeof answer - 1, 0), 12);
    EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 200")) << answer;
    ::close(fd);
  }
  std::vector<std::string> accept_errors;
  for (const std::string& e : running.Errors()) {
    if (e.find("Accept error") != std::string::npos) accept_errors.push_back(e);
  }
  ASSERT_EQ(accept_errors.size(), 1u);
  // The count is 1 because the report is made at the first failure; the later ones within the
  // interval stay silent.
  EXPECT_EQ(accept_errors[0],
            "http: Accept error: Too many open files; retrying in 5ms (failed accepts since the "
            "last report: 1)");
}

TEST(HttpServer, SlowHandlerStallsNoOtherConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Running running([released](Request& req, Response& res) {
    if (req.path == "/slow") released.wait();
    res.body = req.path;
  });
  testing::RawClient slow(running.Address());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Gives the slow request time to reach its handler, so that the quick ones really run beside a
  // blocked one.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) {
    testing::RawClient quick(running.Address());
    ASSERT_TRUE(quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto res = quick.Read(2s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "/quick");
  }
  // The slow handler has to be released before its answer is read, as it would otherwise never
  // write one.
  release.set_value();
  auto res = slow.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/slow");
}

// The heartbeat comes while the I/O threads turn, a slow handler on a worker beside it, and
// stops while one I/O thread is held (an inline handler that blocks, which it must not).
TEST(HttpServer, HeartbeatStopsWhileAnIOThreadIsHeld) {
  std::atomic<int> beats{0};
  std::promise<void> release_worker;
  std::shared_future<void> worker_released = release_worker.get_future().share();
  std::promise<void> release_io;
  std::shared_future<void> io_released = release_io.get_future().share();
  HttpServerSettings settings;
  settings.io_threads = 2;
  settings.heartbeat_interval = 10ms;
  settings.heartbeat = [&beats] { ++beats; };
  // Runs on the I/O thread itself, so waiting here holds that thread. Returning kBlocking passes
  // the request on to the ordinary handler on a worker, which is why /hold-io still gets an answer
  // after the release.
  settings.inline_handler = [io_released](Request& req, Response&) {
    if (req.path == "/hold-io") io_released.wait();
    return Dispatch::kBlocking;
  };
  Running running(
      [worker_released](Request& req, Response& res) {
        if (req.path == "/slow") worker_released.wait();
        res.body = req.path;
      },
      settings);
  auto beats_within = [&beats](std::chrono::milliseconds span) {
    const int before = beats.load();
    std::this_thread::sleep_for(span);
    return beats.load() - before;
  };
  // At one beat every 10ms, 200ms has room for about 20; asking for 5 leaves a margin for a loaded
  // machine.
  EXPECT_GE(beats_within(200ms), 5);

  testing::RawClient slow(running.Address());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_GE(beats_within(200ms), 5) << "a handler on a worker holds no I/O thread";

  // One of the two I/O threads held; the other goes on serving.
  testing::RawClient held(running.Address());
  ASSERT_TRUE(held.Send("GET /hold-io HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Lets the request reach the I/O thread and the last beat go by before the counting starts,
  // since the check below allows none at all.
  std::this_thread::sleep_for(50ms);
  // The second I/O thread is free, yet no beat may come: the heartbeat stands for all the I/O
  // threads and not for whichever still runs.
  EXPECT_EQ(beats_within(200ms), 0);

  release_io.set_value();
  release_worker.set_value();
  EXPECT_GE(beats_within(200ms), 5);
  EXPECT_TRUE(held.Read(2s));
  EXPECT_TRUE(slow.Read(2s));
}

TEST(HttpServer, ShutdownWaitsForActiveRequestsUntilItsDeadline) {
  std::atomic<bool> started{false};
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  Running busy([&](Request&, Response& res) {
    started = true;
    held.wait();
    res.body = "late";
  });
  testing::RawClient active(busy.Address());
  ASSERT_TRUE(active.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  while (!started) std::this_thread::sleep_for(5ms);
  // The handler is still held, so the deadline runs out and Shutdown returns an error, but the
  // request itself is not cut off.
  auto failed = busy.server().Shutdown(base::Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::kDeadlineExceeded));
  // Serve returns kServerClosed as soon as the shutdown has begun and does not wait for the
  // request still running.
  ASSERT_EQ(busy.serving().wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(base::Is(busy.serving().get().error(), kServerClosed));

  // Shutdown blocks the test's thread, so another one releases the handler about 100ms into the
  // second call. That call has to pick up the wait the first one gave up, and succeed well before
  // its 5 seconds are over.
  std::thread finisher([&] {
    std::this_thread::sleep_for(100ms);
    hold.set_value();
  });
  EXPECT_TRUE(busy.server().Shutdown(base::Context::Background().WithTimeout(5s)));
  finisher.join();
  auto late = active.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");
  // The request was HTTP/1.1 and did not ask for close; the server announces it because it is
  // shutting down.
  EXPECT_EQ(late->Header("Connection"), "close");
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndRefusesNewOnes) {
  Running running(Echo);
  testing::RawClient idle(running.Address());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(running.server().Shutdown(base::Context::Background().WithTimeout(2s)));
  EXPECT_TRUE(idle.ClosedWithin(1s));
  testing::RawClient late(running.Address());
  // The refusal may show at any step, as a failed connect, a failed send or a missing answer, and
  // each of them counts.
  EXPECT_FALSE(late.Connected() && late.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n") &&
               late.Read(500ms));
}

// A connection that was accepted before the shutdown but has not yet sent its request is
// not idle: its request is still answered.
TEST(HttpServer, ShutdownAnswersTheFirstRequestOfAnAcceptedConnection) {
  HttpServerSettings settings;
  settings.io_threads = 1;
  settings.defer_accept = false;
  Running running(Echo, settings);
  testing::RawClient fresh(running.Address());
  ASSERT_TRUE(fresh.Connected());
  // One I/O thread accepts connections one by one in the order they were made: once this
  // one is answered, `fresh` has been accepted too.
  testing::RawClient later(running.Address());
  ASSERT_TRUE(later.Send("GET /later HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(later.Read());
  // The connection that has not yet sent its request keeps Shutdown waiting until the 200ms are
  // over, while the answered one is idle and is closed in the meantime.
  auto waiting = running.server().Shutdown(base::Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(base::Is(waiting.error(), base::kDeadlineExceeded));
  EXPECT_TRUE(later.ClosedWithin(1s));
  // Sent after the failed Shutdown: the connection still gets its answer, marked close, and with
  // it gone the second Shutdown below can succeed.
  ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = fresh.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET /fresh q= body=0 host=h");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(running.server().Shutdown(base::Context::Background().WithTimeout(5s)));
}

TEST(HttpServer, ListenErrorNamesTheAddress) {
  Running running(Echo);
  HttpServerSettings settings;
  // The fixture's server already listens on this exact address and port, so the second bind has to
  // fail.
  settings.address = running.Address();
  HttpServer second(settings, Echo);
  auto got = second.Listen();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "listen tcp " + running.Address() + ": bind: address already in use");
  // A server that never listened has nothing to wait for, so its Shutdown succeeds.
  HttpServer never(HttpServerSettings{}, Echo);
  EXPECT_TRUE(never.Shutdown(base::Context::Background().WithTimeout(1s)));
}

// A TLS client handshake with the given limits; the connection closes right after.
bool Handshake(const std::string& address, int max_version, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // At higher security levels OpenSSL may itself refuse old versions and weak ciphers. Level 0
  // lets the client offer them, so that the refusal comes from the server.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  // 0 leaves the upper version to the library, and a null cipher list keeps its default ciphers.
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx, max_version);
  // This list covers TLS 1.2 and below only, so a caller that wants it to decide the outcome also
  // has to cap the version, or TLS 1.3 would be negotiated with its own ciphers.
  if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx, ciphers);
  testing::RawClient client(address);
  SSL* ssl = SSL_new(ctx);
  // The SSL object uses the descriptor without owning it; the client closes it when the function
  // returns, after the SSL object has been freed.
  SSL_set_fd(ssl, client.fd());
  const bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return ok;
}

TEST(HttpServer, TLSServesAndReportsHandshakeFailures) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteTestCertificate(dir.File("cert.pem"), dir.File("key.pem")));
  Running running([](Request& req, Response& res) { res.body = req.tls ? "tls" : "plain"; }, {},
                  dir.File("cert.pem"), dir.File("key.pem"));
  EXPECT_TRUE(running.server().UsesTLS());
  // A successful handshake, which must leave no entry in the error log: the count of exactly 4
  // below would catch one.
  EXPECT_TRUE(Handshake(running.Address(), 0, nullptr));

  { testing::RawClient closes_at_once(running.Address()); }
  {
    testing::RawClient plain(running.Address());
    // Plain HTTP sent to a TLS port. The wait that follows keeps this client from closing first,
    // which could turn the failure into an EOF.
    plain.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    plain.ClosedWithin(2s);
  }
  EXPECT_FALSE(Handshake(running.Address(), TLS1_1_VERSION, nullptr));
  // TLS 1.2 is allowed here, so the handshake fails over the cipher alone, with a different text
  // from the version failure before it.
  EXPECT_FALSE(Handshake(running.Address(), TLS1_2_VERSION, "AES128-SHA"));
  std::vector<std::string> errors;
  // The server logs a failed handshake on its own threads, possibly after the client has seen it
  // fail, so the list is fetched again for up to 2 seconds until all four entries are there.
  for (int i = 0; i < 100 && (errors = running.Errors()).size() < 4; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(errors.size(), 4u);
  // The connections end in any order; each failure has its own text.
  std::sort(errors.begin(), errors.end(), [](const std::string& a, const std::string& b) {
    // Compares only the reason. Searching from position 30 skips the ": " after "http" and stops
    // at the one after the port, as the colon within the address is followed by a digit. The order
    // is then EOF, client offered, first record, no shared cipher, because a capital sorts before
    // small letters.
    return a.substr(a.find(": ", 30)) < b.substr(b.find(": ", 30));
  });
  for (const std::string& e : errors) {
    EXPECT_TRUE(e.starts_with("http: TLS handshake error from 127.0.0.1:")) << e;
  }
  EXPECT_TRUE(errors[0].ends_with(": EOF")) << errors[0];
  EXPECT_TRUE(errors[1].ends_with(": tls: client offered only unsupported versions")) << errors[1];
  EXPECT_TRUE(errors[2].ends_with(": tls: first record does not look like a TLS handshake"))
      << errors[2];
  EXPECT_TRUE(errors[3].ends_with(": tls: no shared cipher")) << errors[3];

  HttpServer broken(HttpServerSettings{}, Echo);
  // The key file exists, so the missing certificate alone causes the failure, and the error has to
  // name that file.
  auto got = broken.UseTLS(dir.File("missing.pem"), dir.File("key.pem"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().Text().starts_with("load TLS certificate \"" + dir.File("missing.pem") + "\": "));
}

}  // namespace
}  // namespace corvane::api
