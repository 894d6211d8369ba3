// The built daemon's native management gateway on loopback: its certificate made and
// reused, the API over HTTPS trusted through the downloaded CA alone, the redirect, and the
// starts that cannot prepare it.
#include <curl/curl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/corvane/daemon_http_test.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

// `code` and `body` belong to the last attempt made; `status` and `location` are filled only when
// a transfer completes, so a status of 0 means no answer was received.
struct Fetched {
  long status = 0;
  CURLcode code = CURLE_OK;
  std::string body;
  std::string location;
};

// One request that follows no redirect; over HTTPS with `ca_file` as the only trust anchor.
Fetched Fetch(const std::string& method, const std::string& url, const std::string& ca_file = "") {
  Fetched out;
  // Only a refused or otherwise failed connection is tried again, since the listener may not be up
  // yet. The pauses add up to about 5 s (100 times 50 ms). Other results, a failed certificate
  // check among them, are returned at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    CURL* curl = curl_easy_init();
    out.body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CURLOPT_CUSTOMREQUEST changes only the verb; setting the fields makes libcurl send a body
    // with it.
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, detail::CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    if (!ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
      // Clears libcurl's default certificate directory, which could otherwise be consulted beside
      // `ca_file`, so that success proves trust through that file alone.
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    out.code = curl_easy_perform(curl);
    if (out.code == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
      char* location = nullptr;
      // With redirects not followed, libcurl gives here the URL it would have gone to, or null if
      // there is none. The string belongs to the handle and must be copied before the cleanup.
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) out.location = location;
    }
    curl_easy_cleanup(curl);
    if (out.code != CURLE_COULDNT_CONNECT) return out;
    std::this_thread::sleep_for(50ms);
  }
  return out;
}

// Polls up to 400 times with 25 ms between requests, so it gives up after 10 s plus the time the
// requests take.
bool WaitForBody(const Router& router, const std::string& path, std::string_view text) {
  for (int i = 0; i < 400; ++i) {
    if (Has(router.Get(path).body, text)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(NativeGateway, ServesTheAPIOverHTTPSTrustedThroughItsCAAndRedirects) {
  testing::TempDir dir;
  const std::string https = "127.0.0.1:" + FreePort();
  const std::string redirect = "127.0.0.1:" + FreePort();
  const std::string state = dir.File("tls");
  const std::vector<std::string> flags = {"-management-https-listen",
                                          https,
                                          "-management-http-redirect-listen",
                                          redirect,
                                          "-management-tls-state",
                                          state,
                                          "-management-tls-hosts",
                                          "router.lan"};
  // Declared outside the block because the second start is compared with it after the first router
  // is gone.
  std::string fingerprint;
  {
    // The inner scope destroys this router before the next one starts with the same database,
    // ports and state directory.
    Router router(dir, dir.File("router.db"), flags);
    ASSERT_TRUE(
        router.daemon->WaitForOutput("msg=\"native management gateway listening with TLS\""))
        << router.daemon->Out();
    // The tracker is polled as well as the log, so the checks below run once an "ok" status is
    // visible through the API.
    ASSERT_TRUE(WaitForBody(router, "/v1/management/gateway", "\"status\":\"ok\""))
        << router.Get("/v1/management/gateway").body;
    const std::string out = router.daemon->Out();
    fingerprint = StringField(router.Get("/v1/management/gateway").body, "cert_fingerprint_sha256");
    EXPECT_NE(out.find("level=INFO msg=\"native management gateway certificate ready\" cert=" +
                       state + "/vantel-management.crt ca=" + state +
                       "/vantel-management-ca.crt fingerprint=" + fingerprint + " expires="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("msg=\"native management gateway redirect listening\" addr=" + redirect),
              std::string::npos);

    Answer ca = router.Get("/v1/management/gateway/ca.pem");
    ASSERT_EQ(ca.status, 200) << ca.body;
    // The CA is taken from the daemon's answer rather than from the state directory, so the HTTPS
    // request below also shows that the download is usable as a trust anchor.
    const std::string ca_file = dir.File("downloaded-ca.pem");
    std::ofstream(ca_file) << ca.body;
    Fetched trusted = Fetch("GET", "https://" + https + "/v1/router/health", ca_file);
    EXPECT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
    EXPECT_EQ(trusted.status, 200) << trusted.body;
    // With the system's trust anchors instead, the same server is not trusted.
    Fetched untrusted = Fetch("GET", "https://" + https + "/v1/router/health");
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);

    // GET and POST take different branches in the redirect handler, with and without a note in the
    // body, but must agree on status and location, query included.
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      Fetched moved = Fetch(method, "http://" + redirect + "/v1/router/health?verbose=1");
      EXPECT_EQ(moved.status, 301);
      EXPECT_EQ(moved.location, "https://" + https + "/v1/router/health?verbose=1");
    }
  }
  // The next start finds the certificate sound and keeps it.
  Router again(dir, dir.File("router.db"), flags);
  ASSERT_TRUE(again.daemon->WaitForOutput("native management gateway certificate ready"));
  // An equal fingerprint shows that the leaf certificate was reused; a newly made one would have a
  // different value.
  EXPECT_NE(again.daemon->Out().find("fingerprint=" + fingerprint), std::string::npos)
      << again.daemon->Out();
  EXPECT_FALSE(Has(again.Get("/v1/management/gateway").body, "\"generated_leaf\":true"));
}

// Each case spoils the state directory in its own way, and the daemon must then exit with status 1
// instead of running on without its gateway.
TEST(NativeGateway, AStateItCannotUseEndsTheStartBeforeAnyGatewayListener) {
  struct Case {
    const char* name;
    // A function rather than a path, because each case gets a fresh temporary directory and must
    // prepare it before the daemon starts.
    std::function<std::string(const testing::TempDir&)> state;  // the state directory
    std::string error;
  };
  const Case cases[] = {
      {"a file where the directory should be",
       [](const testing::TempDir& d) {
         // A regular file holds the name, so the directory cannot be created there.
         std::ofstream(d.File("tls")) << "x";
         return d.File("tls");
       },
       "error=\"create management TLS state directory: mkdir "},
      {"a directory where the leaf key goes",
       [](const testing::TempDir& d) {
         // Here the state directory itself is usable, but a non-empty directory occupies the key's
         // name and a file cannot be put in its place, so the failure comes at a later step than
         // in the first case.
         std::filesystem::create_directories(d.File("tls/vantel-management.key/x"));
         return d.File("tls");
       },
       "error=\"replace "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string state = c.state(dir);
    Daemon d(dir, {"-listen", "127.0.0.1:" + FreePort(), "-data", dir.File("router.db"),
                   "-management-https-listen", "127.0.0.1:" + FreePort(), "-management-tls-state",
                   state});
    EXPECT_EQ(d.Wait(30s), 1);
    const std::string out = d.Out();
    // The expected text stops partway through the error, leaving out the paths and the system's
    // wording that follow.
    EXPECT_NE(
        out.find("level=ERROR msg=\"prepare native management gateway certificate\" " + c.error),
        std::string::npos)
        << out;
    // Read after the process has ended, so a missing line means the listener was never announced,
    // not that it is still to come.
    EXPECT_EQ(out.find("native management gateway listening"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace corvane::corvane
