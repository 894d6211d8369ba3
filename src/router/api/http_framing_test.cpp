#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "router/api/http_server.h"
#include "router/api/http_server_fixture_test.h"
#include "testing/http_client.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChunkedHead =
    "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// The framing of a chunked body that never ends, from ten connections at once: each is
// answered 400 and closed once what the server holds back of it passes its bound, long
// before the request's time is up, and none waits for the rest.
TEST(HttpFraming, EndlessChunkFramingIsRefusedAtItsBound) {
  struct Case {
    const char* name;
    std::string start;  // after the request's head
    char filler;        // repeated after `start`, past any bound
  };
  const std::vector<Case> cases = {
      {"chunk-size line", "", '0'},
      {"chunk extension", "5;ext=", 'x'},
      {"trailer field", "3\r\nabc\r\n0\r\nX-Trailer: ", 'y'},
  };
  Running running(Echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::async(std::launch::async, [&running, &c] {
        testing::RawClient client(running.Address());
        // A client that has answered may refuse the rest: the answer is still read.
        client.Send(std::string(kChunkedHead) + c.start + std::string(64 * 1024, c.filler));
        auto res = client.Read(3s);
        if (!res) return std::string("no answer");
        if (!client.ClosedWithin(1s)) return std::string("left open");
        return std::to_string(res->status) + " " + res->body;
      }));
    }
    for (auto& client : clients) EXPECT_EQ(client.get(), "400 ");
  }
}

// Framing within the bounds is read as it comes; trailer fields are dropped, so that none of
// them stands for a header field; a transfer coding in HTTP/1.0, which an intermediary of
// 1.0 may have framed otherwise, ends the connection after its refusal, where a body of
// known length keeps it.
TEST(HttpFraming, PipelinedRequestsFollowTheFramingOfTheFirst) {
  struct Case {
    const char* name;
    std::string first;
    std::vector<std::string> want;  // status and body of each answer, in order
    bool want_open;
  };
  const std::string get = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string next = "200 GET /next q= body=0 host=h";
  const std::vector<Case> cases = {
      {"extension and trailer within the bound",
       std::string(kChunkedHead) + "3;ext=" + std::string(8000, 'x') +
           "\r\nabc\r\n0\r\nX-T: " + std::string(8000, 'y') + "\r\n\r\n",
       {"200 POST /a q= body=3 host=h", next},
       true},
      {"a trailer's Host is dropped",
       std::string(kChunkedHead) + "3\r\nabc\r\n0\r\nHost: other\r\n\r\n",
       {"200 POST /a q= body=3 host=h", next},
       true},
      {"HTTP/1.0 chunked is refused and closes",
       "POST /a HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"400 "},
       false},
      {"HTTP/1.0 with a length stays",
       "POST /a HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
       {"200 POST /a q= body=3 host=h", next},
       true},
  };
  Running running(Echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawClient client(running.Address());
    ASSERT_TRUE(client.Send(c.first + get));
    for (const std::string& want : c.want) {
      auto res = client.Read(2s);
      ASSERT_TRUE(res);
      EXPECT_EQ(std::to_string(res->status) + " " + res->body, want);
    }
    if (c.want_open) {
      ASSERT_TRUE(client.Send(get));
      auto res = client.Read(2s);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    } else {
      EXPECT_TRUE(client.ClosedWithin(1s));
    }
  }
}

}  // namespace
}  // namespace corvane::api
