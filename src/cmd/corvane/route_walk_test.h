// The walk of every route of the route table that large_work_routes_test.cpp measures: each
// route called once with a request that makes it do its work and succeed, through a
// Transport that serves it in process or sends it to a daemon, what it needs made first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/time.h"
#include "config/codec.h"
#include "config/config.h"
#include "router/api/http.h"
#include "router/authn/totp.h"
#include "router/service/memory/large_work.h"
#include "router/store/sqlite_store.h"

namespace corvane::corvane {

// A well-formed WireGuard key.
inline constexpr std::string_view kClientKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A browser's login: its session cookie and write-intent token.
struct Login {
  std::string cookie;
  std::string intent;
};

inline api::Request MakeRequest(const std::string& method, const std::string& path,
                                const std::string& body, const Login* login) {
  api::Request req;
  req.method = method;
  const size_t query = path.find('?');
  req.path = path.substr(0, query);
  req.raw_path = req.path;
  if (query != std::string::npos) req.raw_query = path.substr(query + 1);
  req.target = path;
  req.host = "127.0.0.1";
  req.remote_addr = "127.0.0.1:40000";
  req.headers.Set("Host", "127.0.0.1");
  if (login != nullptr) {
    req.headers.Set("Cookie", login->cookie);
    req.headers.Set("X-Vantel-Write-Intent", login->intent);
  }
  if (!body.empty()) {
    req.has_body = true;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Content-Length", std::to_string(body.size()));
  }
  return req;
}

// The string value of the first `"key":"..."` in `body`.
inline std::string StringValue(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t at = body.find(open);
  if (at == std::string::npos) return "";
  const size_t start = at + open.size();
  return body.substr(start, body.find('"', start) - start);
}

inline std::string MeshPolicy() {
  return R"({"contract_version":"site-gateway.v1","router_gateway_id":"gw-1",)"
         R"("desired_policy_version":7,)"
         R"("policy_hash_algorithm":"mesh-sha256-router-policy-resources-v1",)"
         R"("resources":[{"id":"nas","enabled":true,"network_id":"lan",)"
         R"("host":"192.168.10.20","protocol":"tcp","ports":["445"],)"
         R"("allowed_group_ids":["staff"],"mesh_source_cidrs":["100.64.0.0/10"]}]})";
}

struct WalkAnswer {
  int status = 0;
  std::string body;
  std::string cookie;  // the session cookie that an answer sets, "name=value"
};

struct Measured {
  std::string route = {};
  int status = 0;
  uint64_t peak = 0;
  bool admitted = false;
  uint64_t estimate = 0;  // what its admission holds, for large work
  std::optional<service::LargeWork> kind = {};
  uint64_t document = 0;    // the stored document's bytes as the store keeps it, for large work
  std::string answer = {};  // the start of the answer's body
};

// How a walk reaches the daemon: the calls that prepare a route, unmeasured, and the
// measured call of the route itself.
class Transport {
 public:
  virtual ~Transport() = default;
  // Before each route.
  virtual void NextRoute() = 0;
  virtual WalkAnswer Call(api::Request req) = 0;
  virtual Measured Measure(api::Request req) = 0;
};

// The walk: each route called once, the reads first, then the writes, which change what the
// routes after them find stored, and the accounts last, since a stored user turns
// authentication on; what a route needs first (a plan's token, a pending apply, a review, a
// snapshot, a login) is made just before it, unmeasured.
class Walk {
 public:
  // Walks the routes that `take` takes, given the route and its request line.
  using Take = std::function<bool(const std::string& route, const api::Request& head)>;
  Walk(const std::string& db, const config::Config& doc, Transport& transport, Take take)
      : db_(db), transport_(transport), take_(std::move(take)) {
    config::Config edited = doc;
    edited.system.hostname = "walked-router";
    edited_ = config::EncodeCompact(edited);
    pending_ = std::move(edited);
  }

  std::vector<Measured> Run(const std::vector<std::string>& patterns) {
    std::vector<std::pair<std::string, std::string>> routes;
    for (const std::string& pattern : patterns) {
      const size_t blank = pattern.find(' ');
      routes.emplace_back(pattern.substr(0, blank), pattern.substr(blank + 1));
    }
    std::stable_partition(routes.begin(), routes.end(),
                          [](const auto& r) { return r.first == "GET"; });
    std::stable_partition(routes.begin(), routes.end(), [](const auto& r) {
      return !r.second.starts_with("/v1/auth/") && !r.second.starts_with("/v1/terminal/");
    });
    // The account's own password and its logout last of all, which end its sessions.
    std::stable_partition(routes.begin(), routes.end(),
                          [](const auto& r) { return r.second != "/v1/auth/logout"; });
    std::stable_partition(routes.begin(), routes.end(), [](const auto& r) {
      return r.second != "/v1/auth/password" && r.second != "/v1/auth/logout";
    });
    std::vector<Measured> rows;
    for (const auto& [method, pattern] : routes) {
      SCOPED_TRACE(method + " " + pattern);
      const std::string route = method + " " + pattern;
      if (!take_(route, MakeRequest(method, Filled(pattern), "", nullptr))) continue;
      transport_.NextRoute();
      api::Request req = Prepare(method, pattern);
      Measured m = transport_.Measure(std::move(req));
      m.route = route;
      Learn(method, pattern, m);
      rows.push_back(std::move(m));
    }
    return rows;
  }

 private:
  // The path with its parameters filled, and the body that makes the route do its work.
  api::Request Prepare(const std::string& method, const std::string& pattern) {
    const std::string key = method + " " + pattern;
    // A server knows the write-intent token of a session only once it has resolved it: the
    // walker's session asks the one that serves the route for its token first.
    const bool account = pattern.starts_with("/v1/auth/") || pattern.starts_with("/v1/terminal/");
    if (account) Resume();
    if (key == "POST /v1/router/config/apply") {
      WalkAnswer plan = Call("POST", "/v1/router/config/plan", edited_);
      EXPECT_EQ(plan.status, 200) << plan.body.substr(0, 300);
      said_["review"] = StringValue(plan.body, "review_token");
    } else if (key == "POST /v1/router/config/confirm" ||
               key == "POST /v1/router/config/pending/rollback") {
      BeginPending();
    } else if (key == "DELETE /v1/router/snapshots/{id}") {
      said_["snapshot"] = StringValue(Call("POST", "/v1/router/snapshots", "{}").body, "id");
    } else if (key == "DELETE /v1/devices/identities/{id}") {
      (void)Call("POST", "/v1/devices/identities", Body("POST /v1/devices/identities"));
    } else if (key == "POST /v1/mesh/gateway/policy/apply") {
      WalkAnswer review = Call("POST", "/v1/mesh/gateway/policy/review",
                           Body("POST /v1/mesh/gateway/policy/review"));
      EXPECT_EQ(review.status, 200) << review.body.substr(0, 300);
      said_["mesh_token"] = StringValue(review.body, "review_token");
    } else if (key == "POST /v1/auth/mfa/totp/confirm") {
      WalkAnswer enroll = Call("POST", "/v1/auth/mfa/totp/enroll", "{}");
      EXPECT_EQ(enroll.status, 201) << enroll.body;
      said_["totp_secret"] = StringValue(enroll.body, "secret");
      said_["totp_code"] = TOTPCode(0);
    } else if (key == "DELETE /v1/auth/mfa/totp") {
      said_["totp_code"] = TOTPCode(1);  // each code is good once
    } else if (key == "DELETE /v1/auth/sessions/{id}") {
      said_["old_session"] = OldSession();
    }
    const bool as_user = login_.has_value() && key != "POST /v1/auth/login";
    return MakeRequest(method, Path(key, pattern), Body(key), as_user ? &*login_ : nullptr);
  }

  // What a measured answer tells the routes after it.
  void Learn(const std::string& method, const std::string& pattern, const Measured& m) {
    const std::string key = method + " " + pattern;
    if (key == "POST /v1/auth/tokens") said_["token"] = StringValue(m.answer, "id");
    if (key == "POST /v1/auth/password" && m.status == 200) {
      password_ = "walk-the-routes-3";
      login_.reset();  // its sessions end
    }
  }

  // The pattern with "walk" for each parameter.
  static std::string Filled(const std::string& pattern) {
    std::string path;
    for (size_t i = 0; i < pattern.size();) {
      if (pattern[i] != '{') {
        path += pattern[i++];
        continue;
      }
      path += "walk";
      i = pattern.find('}', i) + 1;
    }
    return path;
  }

  std::string Path(const std::string& key, const std::string& pattern) {
    const std::map<std::string, std::string> params = {
        {"DELETE /v1/devices/identities/{id}", "device-tv"},
        {"DELETE /v1/router/snapshots/{id}", said_["snapshot"]},
        {"GET /v1/interfaces/{name}", "lo"},
        {"PATCH /v1/auth/users/{username}", "other"},
        {"POST /v1/auth/users/{username}/password", "other"},
        {"DELETE /v1/auth/users/{username}/mfa/totp", "other"},
        {"DELETE /v1/auth/users/{username}", "other"},
        {"DELETE /v1/auth/sessions/{id}", said_["old_session"]},
        {"PATCH /v1/auth/tokens/{id}", said_["token"]},
        {"POST /v1/auth/tokens/{id}/rotate", said_["token"]},
        {"DELETE /v1/auth/tokens/{id}", said_["token"]},
    };
    std::string path;
    for (size_t i = 0; i < pattern.size();) {
      if (pattern[i] != '{') {
        path += pattern[i++];
        continue;
      }
      const size_t close = pattern.find('}', i);
      path += params.contains(key) ? params.at(key) : "walk";
      i = close + 1;
    }
    return path;
  }

  std::string Body(const std::string& key) {
    const std::string password = R"("password":"a-long-pass-phrase-1")";
    const std::map<std::string, std::string> bodies = {
        {"POST /v1/router/config/validate", edited_},
        {"POST /v1/router/config/plan", edited_},
        {"POST /v1/router/config/apply", R"({"config":)" + edited_ +
                                             R"(,"reason":"walk","review_token":")" +
                                             said_["review"] + "\"}"},
        {"POST /v1/router/config/restore", R"({"config":)" + edited_ + R"(,"apply":false})"},
        {"POST /v1/dhcp/static-leases",
         R"({"network_id":"lan","mac":"aa:bb:cc:00:00:10","ip":"192.168.10.250","hostname":"tv"})"},
        {"POST /v1/dns/hosts", R"({"hostname":"nas.lan","address":"192.168.10.30"})"},
        {"POST /v1/devices/identities",
         R"({"name":"TV","bindings":[{"type":"mac","value":"aa:bb:cc:00:00:10"}]})"},
        {"POST /v1/routing/static-routes",
         R"({"destination":"10.99.0.0/16","gateway":"192.168.10.254","interface":"eth1"})"},
        {"POST /v1/routing/policy-routes",
         R"({"enabled":true,"source":"192.168.10.0/24","interface":"eth0","gateway":"192.0.2.1","table":100,"priority":1000})"},
        {"POST /v1/routing/probe-profiles", R"({"targets":["1.1.1.1"]})"},
        {"POST /v1/routing/failover",
         R"({"members":[{"network_id":"wan","gateway":"192.0.2.1","metric":10}]})"},
        {"POST /v1/routing/load-balance",
         R"({"members":[{"network_id":"wan","gateway":"192.0.2.1"}]})"},
        {"POST /v1/interfaces/assign", R"({"network_id":"lan","name":"eth1","mtu":1400})"},
        {"POST /v1/router/snapshots", R"({"reason":"walk"})"},
        {"POST /v1/mesh/gateway/policy/review", R"({"policy":)" + MeshPolicy() + "}"},
        {"POST /v1/mesh/gateway/policy/apply", R"({"policy":)" + MeshPolicy() +
                                                   R"(,"reason":"walk","review_token":")" +
                                                   said_["mesh_token"] + "\"}"},
        {"POST /v1/vpn/wireguard/client-config",
         base::Sprintf(R"({"interface_id":"wg0","peer_id":"peer1","private_key":%q,)"
                       R"("endpoint":"vpn.example.net:51820","allowed_ips":["0.0.0.0/0"]})",
                       kClientKey)},
        {"POST /v1/diagnostics/run", R"({"tool":"ping","target":"127.0.0.1","count":1})"},
        {"POST /v1/network-integrity/run", R"({"target":"127.0.0.1"})"},
        {"POST /v1/notifications/read", R"({"all":true})"},
        {"POST /v1/notifications/clear", R"({"all":true})"},
        {"POST /v1/auth/users", R"({"username":"third","role":"viewer",)" + password + "}"},
        {"POST /v1/auth/login", base::Sprintf(R"({"username":"walker","password":%q})", password_)},
        {"PATCH /v1/auth/users/{username}", R"({"display_name":"Other"})"},
        {"POST /v1/auth/users/{username}/password", R"({"password":"a-new-pass-phrase-2"})"},
        {"POST /v1/auth/password",
         base::Sprintf(R"({"current_password":%q,"new_password":"walk-the-routes-3"})", password_)},
        {"POST /v1/auth/tokens", R"({"name":"walk","role":"viewer","ttl":"24h"})"},
        {"PATCH /v1/auth/tokens/{id}", R"({"name":"walked"})"},
        {"POST /v1/auth/mfa/totp/confirm", R"({"code":")" + said_["totp_code"] + "\"}"},
        {"DELETE /v1/auth/mfa/totp", R"({"code":")" + said_["totp_code"] + "\"}"},

    };
    auto body = bodies.find(key);
    if (body != bodies.end()) return body->second;
    return key.starts_with("GET ") || key.starts_with("DELETE ") ? "" : "{}";
  }

  WalkAnswer Call(const std::string& method, const std::string& path, const std::string& body) {
    return transport_.Call(MakeRequest(method, path, body, login_ ? &*login_ : nullptr));
  }

  // The edited document awaiting confirmation, as a live apply leaves it.
  void BeginPending() {
    auto store = store::OpenSQLite(base::Context::Background(), db_);
    ASSERT_TRUE(store) << store.error().Text();
    auto record = (*store)->LoadConfigRecord(base::Context::Background());
    ASSERT_TRUE(record && *record);
    auto begun =
        (*store)->BeginPendingConfig(base::Context::Background(), pending_, (*record)->updated_at,
                                     base::Time::Now().Add(std::chrono::minutes(10)), "pre-apply",
                                     {"test", "config.apply", "pending"});
    ASSERT_TRUE(begun && begun->written);
  }

  // The walker, an administrator, stored while authentication is off and logged in; a
  // second user for it to change and delete.
  void LogIn() {
    if (!said_.contains("users")) {
      said_["users"] = "stored";
      WalkAnswer walker =
          Call("POST", "/v1/auth/users",
               R"({"username":"walker","role":"admin","password":"walk-the-routes-1"})");
      EXPECT_EQ(walker.status, 201) << walker.body;
      LogIn();
      WalkAnswer other = Call("POST", "/v1/auth/users",
                          R"({"username":"other","role":"viewer","password":"pass-phrase-two"})");
      EXPECT_EQ(other.status, 201) << other.body;
      return;
    }
    login_.reset();
    WalkAnswer a = Call("POST", "/v1/auth/login",
                    base::Sprintf(R"({"username":"walker","password":%q})", password_));
    ASSERT_EQ(a.status, 200) << a.body;
    login_ = Login{a.cookie, StringValue(a.body, "write_intent_token")};
  }

  // The walker's session on the server of the next route, logged in first when it has none.
  void Resume() {
    if (!login_) return LogIn();
    WalkAnswer session = Call("GET", "/v1/auth/session", "");
    const std::string intent = StringValue(session.body, "write_intent_token");
    if (session.status != 200 || intent.empty()) return LogIn();
    login_->intent = intent;
  }

  // A session of the walker's other than the one of this login.
  std::string OldSession() {
    const std::string listed = Call("GET", "/v1/auth/sessions", "").body;
    for (size_t at = listed.find(R"("id":")"); at != std::string::npos;
         at = listed.find(R"("id":")", at + 1)) {
      const size_t end = listed.find('}', at);
      const std::string session = listed.substr(at, end - at);
      if (session.find(R"("current":true)") == std::string::npos) {
        return StringValue(session, "id");
      }
    }
    return "walk";
  }

  // The code of the walker's TOTP secret `steps` after the current one.
  std::string TOTPCode(int steps) {
    auto code =
        authn::TOTPCode(said_["totp_secret"], authn::TOTPCounter(base::Time::Now()) + steps);
    EXPECT_TRUE(code) << code.error().Text();
    return code.value_or("");
  }

  std::string db_;
  Transport& transport_;
  Take take_;
  std::string edited_;
  config::Config pending_;
  std::map<std::string, std::string> said_;
  std::optional<Login> login_;
  std::string password_ = "walk-the-routes-1";
};

}  // namespace corvane::corvane
