/*
 * Checks the multiplexer by sending hand-built requests through it and comparing the body, in
 * which the test handlers name the route that ran. TestMux supplies a table of overlapping
 * patterns and MakeRequest a request without escapes; tests add routes or change the raw path
 * where they need more. What FromMemory and LargeWorkOf predict from the request is checked beside
 * what ServeHTTP then does, since the two must agree.
 */
#include "router/api/mux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "router/service/memory/large_work.h"

namespace corvane::api {
namespace {

// A multiplexer whose handlers answer with their own pattern and parameters.
Mux TestMux() {
  // The patterns overlap on purpose: "assign" is literal for POST but fits the wildcard for GET,
  // and the two DELETE patterns share a beginning and differ in length.
  Mux mux;
  for (const char* pattern :
       {"GET /v1/router/config", "GET /v1/interfaces/{name}", "POST /v1/interfaces/assign",
        "DELETE /v1/auth/users/{username}/mfa/totp", "DELETE /v1/auth/users/{username}", "/"}) {
    // An owned copy, captured by value, so each handler keeps its own pattern after the loop.
    std::string p = pattern;
    mux.Handle(p, [p](Request& req, Response& res) {
      res.body = p;
      // For "/v1/interfaces/eth0" the body becomes "GET /v1/interfaces/{name} name=eth0", so one
      // comparison checks both the route and its parameters.
      for (const auto& [k, v] : req.path_params) res.body += " " + k + "=" + v;
    });
  }
  return mux;
}

Request MakeRequest(std::string method, std::string path, std::string raw_query = "") {
  Request r;
  r.method = std::move(method);
  r.path = path;
  // Equal raw and decoded paths mean a request without escapes; a test that wants escapes
  // overwrites this field afterwards.
  r.raw_path = path;
  r.raw_query = std::move(raw_query);
  return r;
}

TEST(Mux, RoutingRules) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  };
  // A wanted "/" means the fallback answered. It takes the methods without a route, such as PUT on
  // the config path, and the paths with a trailing slash, whose empty last segment fits neither a
  // literal nor a wildcard.
  const Case cases[] = {
      {"GET", "/v1/router/config", "GET /v1/router/config"},
      {"HEAD", "/v1/router/config", "GET /v1/router/config"},
      {"PUT", "/v1/router/config", "/"},
      {"OPTIONS", "/v1/router/config", "/"},
      {"GET", "/v1/router/config/", "/"},
      {"GET", "/v1/interfaces/eth0", "GET /v1/interfaces/{name} name=eth0"},
      {"GET", "/v1/interfaces/assign", "GET /v1/interfaces/{name} name=assign"},
      {"POST", "/v1/interfaces/assign", "POST /v1/interfaces/assign"},
      {"GET", "/v1/interfaces/", "/"},
      {"DELETE", "/v1/auth/users/alice/mfa/totp",
       "DELETE /v1/auth/users/{username}/mfa/totp username=alice"},
      {"DELETE", "/v1/auth/users/alice", "DELETE /v1/auth/users/{username} username=alice"},
      {"GET", "/anything/else", "/"},
  };
  const Mux mux = TestMux();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req = MakeRequest(c.method, c.path);
    Response res;
    mux.ServeHTTP(req, res);
    // The handlers set only the body, so 200 is the status a Response starts with.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.want);
  }
}

TEST(Mux, EscapedSegmentIsOneParameter) {
  const Mux mux = TestMux();
  Request req = MakeRequest("GET", "/v1/interfaces/a/b");
  // The decoded path has four segments and would reach the fallback; the raw one has three, and
  // its last decodes to "a/b".
  req.raw_path = "/v1/interfaces/a%2Fb";
  Response res;
  mux.ServeHTTP(req, res);
  EXPECT_EQ(res.body, "GET /v1/interfaces/{name} name=a/b");
}

TEST(Mux, RedirectsNonCanonicalPathsKeepingTheQuery) {
  struct Case {
    const char* path;
    const char* query;
    const char* want_location;
  };
  // A "." before the final slash goes but the slash stays, and ".." removes the segment before it,
  // so "/a b/../c" leaves just "/c".
  const Case cases[] = {
      {"/v1//router/config", "", "/v1/router/config"},
      {"/v1/./router/config", "a=1&b=2", "/v1/router/config?a=1&b=2"},
      {"/v1/x/../router/config", "", "/v1/router/config"},
      {"/v1/router/config/./", "", "/v1/router/config/"},
      {"/a b/../c", "", "/c"},
  };
  const Mux mux = TestMux();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The redirect does not depend on the method; only its body does, which POST goes without.
    for (const char* method : {"GET", "POST"}) {
      Request req = MakeRequest(method, c.path, c.query);
      Response res;
      mux.ServeHTTP(req, res);
      EXPECT_EQ(res.status, 301);
      EXPECT_EQ(res.headers.Get("Location"), c.want_location);
    }
  }
}

TEST(Mux, FromMemoryOnlyForItsExactPath) {
  Mux mux = TestMux();
  // Captured by reference, so the test can switch the memory between answering and missing after
  // the route is registered.
  bool fresh = false;
  mux.HandleFromMemory(
      "GET /v1/router/health",
      [&fresh](Request&, Response& res) {
        if (fresh) res.body = "memory";
        return fresh;
      },
      [](Request&, Response& res) { res.body = "worker"; });
  struct Case {
    const char* method;
    const char* path;
    const char* raw_path;
    bool want;
  };
  // An empty raw path counts as unescaped. "%68" is the letter h (6 * 16 + 8 = 104), so that row
  // names the same route, yet it is refused because its raw path differs from the decoded one. The
  // config row is an exact path too, but its route was registered without a memory handler.
  const Case cases[] = {
      {"GET", "/v1/router/health", "/v1/router/health", true},
      {"HEAD", "/v1/router/health", "/v1/router/health", true},
      {"GET", "/v1/router/health", "", true},
      {"POST", "/v1/router/health", "/v1/router/health", false},
      {"OPTIONS", "/v1/router/health", "/v1/router/health", false},
      {"GET", "/v1/router/health/", "/v1/router/health/", false},
      {"GET", "/v1//router/health", "/v1//router/health", false},
      {"GET", "/v1/router/health", "/v1/router/%68ealth", false},
      {"GET", "/v1/router/config", "/v1/router/config", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.raw_path);
    Request req = MakeRequest(c.method, c.path);
    req.raw_path = c.raw_path;
    // FromMemory only looks the handler up and does not run it, so the result does not depend on
    // `fresh`, still false here.
    EXPECT_EQ(mux.FromMemory(req) != nullptr, c.want);
  }
  // On a worker the memory is tried before the handler.
  for (bool memory : {false, true}) {
    fresh = memory;
    Request req = MakeRequest("GET", "/v1/router/health");
    Response res;
    mux.ServeHTTP(req, res);
    EXPECT_EQ(res.body, memory ? "memory" : "worker");
  }
}

TEST(Mux, LargeWorkIsTheMatchedRoutesOwn) {
  using service::LargeWork;
  Mux mux = TestMux();
  auto named = [](std::string name) {
    return [name](Request&, Response& res) { res.body = name; };
  };
  // One route of each sort: a literal, a wildcard and a span, which LargeWorkOf finds in different
  // ways.
  mux.Handle("GET /v1/router/config/export", LargeWork::kConfigExport, named("export"));
  mux.Handle("DELETE /v1/router/snapshots/{id}", LargeWork::kSnapshotDelete, named("delete"));
  mux.HandleSpan("POST", "/v1/router/snapshots/", "/rollback", LargeWork::kRollback,
                 named("rollback"));
  // Makes GET a method with wildcard work, so GET and HEAD requests that miss the literal table
  // need the full match. Rows such as "/v1/interfaces/assign" then check that a wildcard route
  // without a kind still reports none.
  mux.Handle("GET /v1/things/{id}", LargeWork::kDocumentView, named("thing"));
  struct Case {
    const char* method;
    const char* path;
    std::optional<LargeWork> want;
    const char* served;  // the body it gets, "" for a redirect
  };
  // The snapshot path with nothing after its slash is canonical, so it is not redirected; its
  // empty segment does not fill `{id}`, and the fallback gets it.
  const Case cases[] = {
      {"GET", "/v1/router/config/export", LargeWork::kConfigExport, "export"},
      {"HEAD", "/v1/router/config/export", LargeWork::kConfigExport, "export"},
      {"POST", "/v1/router/config/export", std::nullopt, "/"},
      {"GET", "/v1/router/config/export/", std::nullopt, "/"},
      {"GET", "/v1//router/config/export", std::nullopt, ""},
      {"GET", "/v1/router/config", std::nullopt, "GET /v1/router/config"},
      {"DELETE", "/v1/router/snapshots/snap-1", LargeWork::kSnapshotDelete, "delete"},
      {"POST", "/v1/router/snapshots/snap-1/rollback", LargeWork::kRollback, "rollback"},
      // What lies between is the rollback's, slashes and dot segments too: no redirect.
      {"POST", "/v1/router/snapshots/a/../b/rollback", LargeWork::kRollback, "rollback"},
      {"GET", "/v1/router/snapshots/snap-1/rollback", std::nullopt, "/"},
      {"GET", "/anything/else", std::nullopt, "/"},
      {"HEAD", "/v1/things/t1", LargeWork::kDocumentView, "thing"},
      {"GET", "/v1/interfaces/assign", std::nullopt, "GET /v1/interfaces/{name} name=assign"},
      {"DELETE", "/v1/router/snapshots/", std::nullopt, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req = MakeRequest(c.method, c.path);
    // The same request is asked about and then served, so a kind reported for a route other than
    // the one that runs shows up as a mismatch in the row.
    EXPECT_EQ(mux.LargeWorkOf(req), c.want);
    Response res;
    mux.ServeHTTP(req, res);
    // The redirect's HTML body is reduced to "" to fit the table.
    EXPECT_EQ(res.body.starts_with("<a href") ? "" : res.body, c.served);
  }
  // An escaped letter names the same route, and so the same work.
  Request escaped = MakeRequest("GET", "/v1/router/config/export");
  // "%65" is the letter e (6 * 16 + 5 = 101). The raw path now differs from the decoded one, so
  // the literal table is passed over and the full match has to find the kind.
  escaped.raw_path = "/v1/router/config/%65xport";
  EXPECT_EQ(mux.LargeWorkOf(escaped), LargeWork::kConfigExport);
  // Registered again, the span's handler and kind are replaced.
  mux.HandleSpan("POST", "/v1/router/snapshots/", "/rollback", LargeWork::kApply, named("other"));
  Request req = MakeRequest("POST", "/v1/router/snapshots/snap-1/rollback");
  EXPECT_EQ(mux.LargeWorkOf(req), LargeWork::kApply);
  Response res;
  mux.ServeHTTP(req, res);
  EXPECT_EQ(res.body, "other");
  const std::vector<std::string> patterns = mux.Patterns();
  // The span comes first although TestMux registered its patterns earlier, and having been
  // replaced rather than added it keeps its place.
  EXPECT_EQ(patterns.front(), "POST /v1/router/snapshots/{...}/rollback");
  EXPECT_EQ(std::count(patterns.begin(), patterns.end(), "DELETE /v1/router/snapshots/{id}"), 1);
  EXPECT_EQ(std::count(patterns.begin(), patterns.end(), "/"), 0);
}

TEST(CleanRequestPath, Forms) {
  // An empty path and one without a leading slash are rooted first; ".." cannot climb above the
  // root, and a trailing slash survives without doubling the root's own.
  EXPECT_EQ(CleanRequestPath(""), "/");
  EXPECT_EQ(CleanRequestPath("a/b"), "/a/b");
  EXPECT_EQ(CleanRequestPath("/../.."), "/");
  EXPECT_EQ(CleanRequestPath("/a/"), "/a/");
  EXPECT_EQ(CleanRequestPath("/"), "/");
}

}  // namespace
}  // namespace corvane::api
