// What the client decides before and around the network: building requests, refusing
// headers and addresses, the device binding's failure, the context and the shown URL. The
// answers themselves are tested against the router lab's server (client_host_test.cpp).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/httpclient/httpclient.h"
#include "testing/closed_port.h"

namespace corvane::httpclient {
namespace {

// A URL on a loopback port that refuses connections.
class ClosedPort {
 public:
  [[nodiscard]] std::string URL(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_.port()) + "/x?q=1";
  }
  [[nodiscard]] uint16_t port() const { return port_.port(); }

 private:
  testing::ClosedLoopbackPort port_;
};

TEST(NewRequest, BuildsOrSaysWhyNot) {
  auto ok = NewRequest("PUT", "https://api.example/v4/x?a=b", "{}");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->method, "PUT");
  EXPECT_EQ(ok->url.Hostname(), "api.example");
  EXPECT_EQ(ok->url.raw_query, "a=b");
  EXPECT_EQ(ok->body, "{}");
  EXPECT_EQ(ok->body_limit, kDefaultBodyLimit);

  struct Case {
    const char* method;
    const char* url;
    const char* want;
  };
  for (const Case& c : {
           Case{"GET", "ht tp://x",
                "parse \"ht tp://x\": first path segment in URL cannot contain colon"},
           Case{"GET", "ftp://files.example/a", "unsupported protocol scheme \"ftp\""},
           Case{"GET", "/relative", "unsupported protocol scheme \"\""},
           Case{"GET", "https:///path", "http: no Host in request URL"},
           Case{"G T", "https://h/", "invalid method \"G T\""},
           Case{"", "https://h/", "invalid method \"\""},
       }) {
    SCOPED_TRACE(c.url);
    auto refused = NewRequest(c.method, c.url);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), c.want);
  }
}

TEST(ClientDo, RefusesHeadersThatWouldSplitTheRequest) {
  ClosedPort port;
  int dialled = 0;
  Client client({.dial_check = [&](const netaddr::Addr&, uint16_t) -> base::Status {
    ++dialled;
    return {};
  }});
  struct Case {
    Header header;
    std::string want;
  };
  for (const Case& c :
       {Case{{"X-Token", "a\r\nHost: evil"}, "invalid header field value for \"X-Token\""},
        Case{{"X-Token", std::string("a\0b", 3)}, "invalid header field value for \"X-Token\""},
        Case{{"Bad Name", "v"}, "invalid header field name \"Bad Name\""},
        Case{{"", "v"}, "invalid header field name \"\""}}) {
    SCOPED_TRACE(c.want);
    auto request = NewRequest("GET", port.URL());
    ASSERT_TRUE(request.has_value());
    request->headers.push_back(c.header);
    auto got = client.Do(base::Context::Background(), *request);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "GET \"" + port.URL() + "\": " + c.want);
  }
  EXPECT_EQ(dialled, 0) << "nothing is sent for a refused header";
}

TEST(ClientDo, DialCheckSeesTheAddressAndItsRefusalComesUnchanged) {
  ClosedPort port;
  const base::Error refused("address is not public");
  std::vector<std::string> seen;
  Client client({.dial_check = [&](const netaddr::Addr& addr, uint16_t p) -> base::Status {
    seen.push_back(addr.String() + ":" + std::to_string(p));
    return std::unexpected(refused);
  }});
  auto request = NewRequest("GET", port.URL());
  ASSERT_TRUE(request.has_value());
  auto got = client.Do(base::Context::Background(), *request);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), refused)) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "address is not public");
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1:" + std::to_string(port.port())});
}

TEST(ClientDo, TransportFailureNamesTheRequestWithoutItsPassword) {
  ClosedPort port;
  auto request = NewRequest("GET", port.URL("admin:s3cret@"));
  ASSERT_TRUE(request.has_value());
  auto got = Client({.proxy = Proxy::kNone}).Do(base::Context::Background(), *request);
  ASSERT_FALSE(got.has_value());
  const std::string want = "GET \"" + port.URL("admin:xxxxx@") + "\": ";
  EXPECT_TRUE(got.error().Text().starts_with(want)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("onnect"), std::string::npos) << got.error().Text();
  EXPECT_EQ(got.error().Text().find("s3cret"), std::string::npos);
}

TEST(ClientDo, EndedContextIsTheCause) {
  ClosedPort port;
  auto request = NewRequest("GET", port.URL());
  ASSERT_TRUE(request.has_value());
  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto got = Client().Do(ctx, *request);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "GET \"" + port.URL() + "\": context canceled");
}

TEST(ClientDo, FailedDeviceBindingFailsTheCall) {
  ClosedPort port;
  auto request = NewRequest("GET", port.URL());
  ASSERT_TRUE(request.has_value());
  auto got = Client({.device = " nosuchdev0 ", .proxy = Proxy::kNone})
                 .Do(base::Context::Background(), *request);
  ASSERT_FALSE(got.has_value());
  // "No such device" as root, "Operation not permitted" without the capability.
  const std::string want = "GET \"" + port.URL() + "\": bind socket to device nosuchdev0: ";
  EXPECT_TRUE(got.error().Text().starts_with(want)) << got.error().Text();
}

}  // namespace
}  // namespace corvane::httpclient
