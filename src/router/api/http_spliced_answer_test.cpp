// Answers in pieces with long texts written as JSON strings, escaped as they are sent: the
// client reads exactly the bytes of the whole text, a HEAD their length, and the connection
// goes on; a client that stops reading is let go when the write's time runs out.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/json/writer.h"
#include "router/api/http_server.h"
#include "router/api/http_server_fixture_test.h"
#include "router/api/response.h"
#include "testing/http_client.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

// A dnsmasq-like text of about `bytes`, with what escapes among its lines: quotes, '<' '>'
// '&', controls, multi-byte and invalid UTF-8.
std::shared_ptr<const std::string> LongText(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += "address=/ads" + std::to_string(i) + ".example.net/#\n";
    if (i % 97 == 0)
      text += "# \"caf\xc3\xa9\" <&> \t\x01 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xff\x80\n";
  }
  return std::make_shared<const std::string>(std::move(text));
}

// {"plan":{"config":TEXT,"again":TEXT},"n":1} for /pieces, written sharing long strings when
// `shared`; the echo elsewhere.
void WriteAnswer(Request& req, Response& res, const std::shared_ptr<const std::string>& text,
                 bool shared) {
  if (req.path != "/pieces") return Echo(req, res);
  json::Writer w;
  if (shared) w.ShareLongStrings();
  w.BeginObject();
  w.Key("plan");
  w.BeginObject();
  w.Key("config");
  w.SharedString(text);
  w.Key("again");
  w.SharedString(text);
  w.EndObject();
  w.Key("n");
  w.Int(1);
  w.EndObject();
  if (shared) {
    ASSERT_TRUE(w.HasPieces());
    WriteJSONPieces(res, 200, w.TakePieces());
  } else {
    WriteJSONText(res, 200, w.Take());
  }
}

TEST(HttpPieces, ALongAnswerArrivesWholeAndExact) {
  const auto text = LongText(size_t{3} << 20);
  Request plain_req;
  plain_req.path = "/pieces";
  Response plain;
  WriteAnswer(plain_req, plain, text, false);
  ASSERT_TRUE(plain.shared_body.empty());
  const std::string want = plain.body;

  Running running([&](Request& req, Response& res) { WriteAnswer(req, res, text, true); });
  testing::RawClient client(running.Address());
  ASSERT_TRUE(client.Connected());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.Send("GET /pieces HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto got = client.Read(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->Header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(got->Header("Content-Type"), "application/json");
    EXPECT_TRUE(got->body == want) << "the body differs from the text written whole";
  }
  ASSERT_TRUE(client.Send("HEAD /pieces HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = client.Read(20s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(head->body, "");
  ASSERT_TRUE(client.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto after = client.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after q= body=0 host=h");
}

TEST(HttpPieces, AClientThatStopsReadingIsLetGoAtTheWriteTimeout) {
  // Far more than the sockets' buffers take, so that the write waits on the client.
  const auto text = LongText(size_t{24} << 20);
  HttpServerSettings settings;
  settings.write_timeout = 500ms;
  Running running([&](Request& req, Response& res) { WriteAnswer(req, res, text, true); },
                  std::move(settings));
  testing::RawClient stalled(running.Address());
  ASSERT_TRUE(stalled.Send("GET /pieces HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(stalled.Read(10s)) << "the answer was written whole";
  testing::RawClient other(running.Address());
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = other.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /other q= body=0 host=h");
}

}  // namespace
}  // namespace corvane::api
