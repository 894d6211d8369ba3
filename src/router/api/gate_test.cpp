// The gate's pure decisions: role and scope rules over the path classes, write intent, and
// the origin rule.
#include "router/api/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/api/origin.h"

namespace corvane::api {
namespace {

// Fills only method and path, all that the role and scope rules read from a request. Tests of
// other rules add headers, peer and Host themselves.
Request Req(std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  return req;
}

// Method and role are given as plain text, so these tests also pin the spelling of the constants
// the gate compares with.
AuthActor Caller(std::string method, std::string role, std::vector<std::string> scopes = {}) {
  AuthActor a;
  a.name.assign(1, 'x');  // not = "x": GCC 12 -O3 false -Wrestrict in std::string
  a.method = std::move(method);
  a.role = std::move(role);
  a.scopes = std::move(scopes);
  return a;
}

TEST(AuthorizedForRequest, RolesAndScopesOverEveryPathClass) {
  const AuthActor admin = Caller("session", "administrator");
  const AuthActor op = Caller("session", "operator");
  const AuthActor viewer = Caller("session", "viewer");
  // The capital letter makes this an unknown role, which is refused even an ordinary GET.
  const AuthActor odd = Caller("session", "Administrator");
  const AuthActor basic = Caller("basic", "administrator");
  const AuthActor tok_write = Caller("api_token", "administrator", {"write"});
  // Blanks and capitals are there on purpose: the scope has to be trimmed and lower-cased before
  // it matches "read".
  const AuthActor tok_read = Caller("api_token", "administrator", {"  READ  "});
  // Its scopes allow more than its role. HEAD passes the "read" scope and then fails the viewer
  // rule, which accepts GET alone.
  const AuthActor tok_rw = Caller("api_token", "viewer", {"read", "write"});
  // Here the scope is wider than the role: "admin" passes the scope rules, and the operator rule
  // then still refuses administrator mutations.
  const AuthActor tok_op_admin = Caller("api_token", "operator", {"admin"});
  const AuthActor tok_admin = Caller("api_token", "administrator", {"admin"});
  const AuthActor tok_none = Caller("api_token", "administrator");
  struct Case {
    const char* method;
    const char* path;
    // Points to the callers above, which must stay alive while the table is used.
    const AuthActor* actor;
    bool want;
  };
  // Rows that differ in one part show which rule decides. An operator may PUT to
  // /v1/router/config/apply but not POST, as only POST and DELETE count as mutations. A viewer may
  // GET "/v1/router/audit/" but not the path without the slash, as privileged reads match exactly.
  // "/v1/auth/usersx" is refused while "/v1/terminalx" is not, since the first class is a text
  // prefix and the second wants a slash.
  const Case cases[] = {
      // Ordinary reads and writes.
      {"GET", "/v1/router/config", &viewer, true},
      {"HEAD", "/v1/router/config", &viewer, false},
      {"OPTIONS", "/v1/router/config", &viewer, false},
      {"POST", "/v1/router/config/validate", &viewer, false},
      {"POST", "/v1/notifications/read", &viewer, true},
      {"POST", "/v1/auth/password", &viewer, true},
      {"POST", "/v1/auth/mfa/totp/enroll", &viewer, true},
      {"POST", "/v1/router/config/plan", &op, true},
      {"DELETE", "/v1/devices/identities/x", &op, true},
      {"POST", "/v1/router/config/plan", &admin, true},
      {"GET", "/v1/router/config", &odd, false},
      {"GET", "/v1/router/config", &basic, true},
      // Administrator mutations: operators refused; other methods are not mutations.
      {"POST", "/v1/router/config/apply", &op, false},
      {"POST", "/v1/security/ip-reputation/refresh", &op, false},
      {"POST", "/v1/router/snapshots/snap-1/rollback", &op, false},
      {"DELETE", "/v1/router/snapshots/x", &op, false},
      {"DELETE", "/v1/network-integrity/results", &op, false},
      {"PUT", "/v1/router/config/apply", &op, true},
      {"PATCH", "/v1/router/snapshots/x", &op, true},
      {"POST", "/v1/router/config/apply", &admin, true},
      // Administrator areas and sensitive reads, any method.
      {"GET", "/v1/router/audit", &op, false},
      {"GET", "/v1/router/audit", &viewer, false},
      {"GET", "/v1/router/audit/export", &op, false},
      {"GET", "/v1/management/gateway/ca.pem", &op, false},
      {"GET", "/v1/auth/users", &op, false},
      {"GET", "/v1/auth/users/alice", &viewer, false},
      {"GET", "/v1/auth/tokens", &op, false},
      {"DELETE", "/v1/auth/sessions/abc", &op, false},
      {"GET", "/v1/terminal", &op, false},
      {"GET", "/v1/terminal/status", &op, false},
      {"GET", "/v1/auth/usersx", &viewer, false},  // a prefix of text, not of segments
      {"GET", "/v1/terminalx", &viewer, true},
      {"GET", "/v1/router/audit/", &viewer, true},
      {"GET", "/v1/router/audit", &admin, true},
      // Token scopes: blanks and capitals; write does not include read, nor read write.
      {"GET", "/v1/router/config", &tok_write, false},
      {"POST", "/v1/router/config/apply", &tok_write, true},
      {"GET", "/v1/router/config", &tok_read, true},
      {"HEAD", "/v1/router/config", &tok_read, true},
      {"POST", "/v1/router/config/plan", &tok_read, false},
      {"GET", "/v1/router/config", &tok_none, false},
      {"HEAD", "/v1/router/config", &tok_rw, false},  // a viewer role still refuses HEAD
      {"POST", "/v1/router/config/apply", &tok_op_admin, false},
      {"POST", "/v1/router/config/plan", &tok_op_admin, true},
      {"GET", "/v1/router/audit", &tok_write, false},
      {"GET", "/v1/auth/users", &tok_read, false},
      {"GET", "/v1/router/audit", &tok_admin, true},
      // MFA management is never a token's.
      {"POST", "/v1/auth/mfa/totp/enroll", &tok_admin, false},
      {"GET", "/v1/auth/mfa", &tok_admin, false},
      {"DELETE", "/v1/auth/users/alice/mfa/totp", &tok_admin, false},
      {"DELETE", "/v1/auth/users/alice", &tok_admin, true},
      {"DELETE", "/v1/auth/users/alice/mfa/totp", &admin, true},
  };
  for (const Case& c : cases) {
    // Names the row by request, method and role, so a failure can be traced to its line in the
    // table.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.actor->method + "/" +
                 c.actor->role);
    EXPECT_EQ(AuthorizedForRequest(Req(c.method, c.path), *c.actor), c.want);
  }
}

// Covers both sides of the rule: sessions need their token exactly, apart from blanks around it,
// and callers with another method pass with no header at all.
TEST(WriteIntentAllowed, OnlyCookieSessionsNeedTheExactToken) {
  AuthActor session = Caller("session", "administrator");
  session.write_intent_token = "abcdefgh";
  struct Case {
    const char* name;
    // A copy, so a caller must have its final token before the table is built.
    const AuthActor actor;
    const char* header;  // nullptr: absent
    bool want;
  };
  AuthActor no_token = session;
  // Blanks only: trimmed, the expected token is empty. Its row sends an empty header, which would
  // equal it, and must still be refused.
  no_token.write_intent_token = "   ";
  // The longer and shorter rows would slip through a comparison that stops at the end of one of
  // the two strings.
  const Case cases[] = {
      {"same", session, "abcdefgh", true},
      {"trimmed", session, "  abcdefgh ", true},
      {"missing", session, nullptr, false},
      {"one character differs", session, "abcdefgX", false},
      {"longer", session, "abcdefghi", false},
      {"shorter", session, "abcdefg", false},
      {"session without token", no_token, "", false},
      {"basic", Caller("basic", "administrator"), nullptr, true},
      {"token", Caller("api_token", "administrator", {"write"}), nullptr, true},
      {"local", Caller("local", "administrator"), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Req("POST", "/v1/router/config/plan");
    // A null pointer leaves the header out, while "" adds an empty one; the two are separate
    // cases.
    if (c.header) req.headers.Add("X-Vantel-Write-Intent", c.header);
    EXPECT_EQ(WriteIntentAllowed(req, c.actor), c.want);
  }
}

TEST(IsMFAManagementPath, PrefixesAndUserPaths) {
  EXPECT_TRUE(IsMFAManagementPath("/v1/auth/mfa"));
  EXPECT_TRUE(IsMFAManagementPath("/v1/auth/mfa/totp"));
  // Further segments may stand between the user and "/mfa/", because the code searches the whole
  // remainder.
  EXPECT_TRUE(IsMFAManagementPath("/v1/auth/users/bob/x/mfa/totp"));
  EXPECT_FALSE(IsMFAManagementPath("/v1/auth/mfax"));
  // Without a slash after it, "mfa" ends the path and "/mfa/" is not found.
  EXPECT_FALSE(IsMFAManagementPath("/v1/auth/users/bob/mfa"));
  // What remains after the user prefix is "mfa/", which lacks the leading slash, so a user named
  // mfa is not taken for MFA management.
  EXPECT_FALSE(IsMFAManagementPath("/v1/auth/users/mfa/"));
}

// One request as the origin rule sees it. Host and tls describe the address the browser should
// have used; peer matters because forwarded headers count only from loopback.
struct OriginCase {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* peer;
  const char* host;
  bool tls;
  bool want;
};

TEST(RequestHasTrustedBrowserOrigin, Cases) {
  const OriginCase cases[] = {
      {"foreign origin",
       "POST",
       {{"Origin", "http://203.0.113.5"}},
       "127.0.0.1:1",
       "127.0.0.1:8088",
       false,
       false},
      {"no origin information", "POST", {}, "127.0.0.1:1", "127.0.0.1:8088", false, true},
      {"cross-site beats a matching origin",
       "POST",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1:8088"}},
       "127.0.0.1:1",
       "127.0.0.1:8088",
       false,
       false},
      {"same-origin fetch metadata alone",
       "POST",
       {{"Sec-Fetch-Site", "same-origin"}},
       "127.0.0.1:1",
       "127.0.0.1:8088",
       false,
       true},
      {"matching origin",
       "POST",
       {{"Origin", "http://127.0.0.1:8088"}},
       "127.0.0.1:1",
       "127.0.0.1:8088",
       false,
       true},
      {"https default port",
       "POST",
       {{"Origin", "https://192.0.2.1"}},
       "192.0.2.9:1",
       "192.0.2.1:443",
       true,
       true},
      {"localhost is not 127.0.0.1",
       "POST",
       {{"Origin", "http://localhost:8088"}},
       "127.0.0.1:1",
       "127.0.0.1:8088",
       false,
       false},
      {"ipv6 with default port",
       "POST",
       {{"Origin", "HTTPS://[FD00::1]:443"}},
       "[fd00::2]:1",
       "[fd00::1]",
       true,
       true},
      {"ipv6 other port",
       "POST",
       {{"Origin", "https://[fd00::1]:8443"}},
       "[fd00::2]:1",
       "[fd00::1]:8443",
       true,
       true},
      {"scheme differs",
       "POST",
       {{"Origin", "https://127.0.0.1:8088"}},
       "127.0.0.1:1",
       "127.0.0.1:8088",
       false,
       false},
      {"null origin", "POST", {{"Origin", "null"}}, "127.0.0.1:1", "127.0.0.1:8088", false, false},
      {"referer without origin",
       "POST",
       {{"Referer", "http://127.0.0.1:8088/settings?x=1"}},
       "127.0.0.1:1",
       "127.0.0.1:8088",
       false,
       true},
      {"foreign referer",
       "POST",
       {{"Referer", "http://evil.example/"}},
       "127.0.0.1:1",
       "127.0.0.1:8088",
       false,
       false},
      {"forwarded host from loopback",
       "POST",
       {{"Origin", "https://192.0.2.7"},
        {"X-Forwarded-Host", "192.0.2.7"},
        {"X-Forwarded-Proto", "HTTPS, http"}},
       "127.0.0.1:1",
       "127.0.0.1:8088",
       false,
       true},
      {"forwarded host from another peer",
       "POST",
       {{"Origin", "https://192.0.2.7"},
        {"X-Forwarded-Host", "192.0.2.7"},
        {"X-Forwarded-Proto", "HTTPS, http"}},
       "192.0.2.50:1",
       "127.0.0.1:8088",
       false,
       false},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is a public one: the rule has to hold there too, since Gate asks it before anything
    // else.
    Request req = Req(c.method, "/v1/auth/login");
    req.remote_addr = c.peer;
    req.host = c.host;
    req.tls = c.tls;
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    EXPECT_EQ(RequestHasTrustedBrowserOrigin(req), c.want);
  }
}

// The same request is asked twice with only the peer changed, so the difference in the results is
// due to the peer alone.
TEST(RequestOrigins, ForwardedHeadersCountOnlyFromLoopback) {
  Request req = Req("GET", "/");
  req.host = "127.0.0.1:8088";
  req.headers.Add("X-Forwarded-Host", "192.0.2.7");
  req.headers.Add("X-Forwarded-Proto", "HTTPS, http");
  req.remote_addr = "127.0.0.1:5000";
  // The first entry of "HTTPS, http" wins, in lower case, and sets the scheme of both origins. The
  // request's own Host is therefore listed with https although the connection has no TLS.
  EXPECT_EQ(RequestOrigins(req),
            (std::vector<std::string>{"https://127.0.0.1:8088", "https://192.0.2.7"}));
  req.remote_addr = "192.0.2.50:5000";
  // Neither forwarded header is used now: one origin remains, with the scheme of the plain
  // connection.
  EXPECT_EQ(RequestOrigins(req), std::vector<std::string>{"http://127.0.0.1:8088"});
}

// The result is a key for comparing, not always a usable URL: an IPv6 host without a port loses
// its brackets.
TEST(NormalizedOrigin, Forms) {
  // 443 is the default for https, so it is dropped together with the brackets. The next line has
  // no port and gives the same text, which is what lets the two forms match.
  EXPECT_EQ(NormalizedOrigin("HTTPS", "[FD00::1]:443"), "https://fd00::1");
  EXPECT_EQ(NormalizedOrigin("https", "[fd00::1]"), "https://fd00::1");
  // A port that is not the default stays, and the brackets stay with it to part address and port.
  EXPECT_EQ(NormalizedOrigin("http", "[fd00::1]:8080"), "http://[fd00::1]:8080");
  EXPECT_EQ(NormalizedOrigin("http", "Router.LAN:80"), "http://router.lan");
  // Port 80 is the default for http only; under https it is kept.
  EXPECT_EQ(NormalizedOrigin("https", "router.lan:80"), "https://router.lan:80");
  // An empty result stands for no usable origin: here the scheme is neither http nor https, in the
  // next line the host is blank.
  EXPECT_EQ(NormalizedOrigin("ftp", "router.lan"), "");
  EXPECT_EQ(NormalizedOrigin("http", "  "), "");
}

}  // namespace
}  // namespace corvane::api
