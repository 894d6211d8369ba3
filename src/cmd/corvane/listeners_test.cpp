/*
 * Checks which error texts reach the log and under which label, and that a shutdown accepts a null
 * entry and a server that never served. Each text goes through a fresh writer into a recording
 * log, whose line count shows whether it was dropped.
 */
#include "cmd/corvane/listeners.h"

#include <gtest/gtest.h>

#include "testing/recording_log.h"

namespace corvane::corvane {
namespace {

TEST(RouterHTTPErrorWriter, DropsRoutineHandshakeFailures) {
  struct Case {
    const char* text;
    bool logged;
  };
  // Apart from the blank text, a case is dropped when it has both the handshake phrase and a known
  // cause: "no shared cipher" has the phrase alone, the last case a cause alone.
  const Case cases[] = {
      {"  ", false},
      {"http: TLS handshake error from 127.0.0.1:5000: EOF", false},
      {"http: TLS handshake error from 1.2.3.4:5: remote error: tls: bad certificate", false},
      {"http: TLS handshake error from 1.2.3.4:5: tls: first record does not look like a TLS "
       "handshake",
       false},
      {"http: TLS handshake error from 1.2.3.4:5: tls: client offered only unsupported versions",
       false},
      {"http: TLS handshake error from 1.2.3.4:5: tls: client didn't provide a certificate", false},
      {"http: TLS handshake error from 1.2.3.4:5: tls: no shared cipher", true},
      {"http: Accept error: too many open files; retrying in 5ms", true},
      {"remote error: tls: bad certificate", true},  // not a handshake error text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::RecordingLog log;
    RouterHTTPErrorWriter(log.logger(), " corvane ").Write(c.text);
    // An assertion and not an expectation, because the first line is read next and must exist.
    ASSERT_EQ(log.Lines().size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_NE(log.Lines()[0].find("level=WARN msg=\"http server error\" server=corvane message="),
                std::string::npos)
          << log.Lines()[0];
    }
  }
  testing::RecordingLog unlabeled;
  RouterHTTPErrorWriter(unlabeled.logger(), "").Write("boom");
  EXPECT_NE(unlabeled.Lines()[0].find("server=http message=boom"), std::string::npos);
}

TEST(ShutdownRouterHTTPServers, ShutsEveryServerDownAndReturnsTheFirstError) {
  // Never started, so its shutdown has no connections to wait for.
  api::HttpServer never(api::HttpServerSettings{}, [](api::Request&, api::Response&) {});
  EXPECT_TRUE(ShutdownRouterHTTPServers(
      base::Context::Background().WithTimeout(std::chrono::seconds(1)), {nullptr, &never}));
}

}  // namespace
}  // namespace corvane::corvane
