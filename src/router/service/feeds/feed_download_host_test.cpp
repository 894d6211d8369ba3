// The guarded feed download in the router lab: the code under test in the router
// namespace, the lab's web server at its documentation-range address in the WAN namespace,
// allowed (with the lab's CA) only through the download's test seam. A listener on the
// router's own LAN address witnesses that no refused address is ever connected to.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/service/core/seams.h"
#include "router/service/feeds/feed_readers.h"
#include "router/service/feeds/feeds.h"
#include "router/service/feeds/refresh.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_executor.h"
#include "testing/netns_lab.h"
#include "testing/tar_gz.h"

namespace corvane::service {
namespace {

using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::RouterLab;
using Outcome = std::expected<std::string, base::Error>;

constexpr size_t kLimit = size_t{1} << 20;
const std::string kServer = "192.0.2.2";
// The router's own LAN address: private, so never to be dialled by a download.
const std::string kPrivate = "10.77.0.1";

std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lab's web server, its threads given time to start (see the client's lab tests).
std::expected<testing::LabWebServer*, base::Error> StartWeb(RouterLab& lab) {
  auto web = lab.StartWanWeb();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return web;
}

RemoteFeedGuard LabGuard(const RouterLab& lab) {
  return RemoteFeedGuard{.nat64_prefixes = {},
                         .test_addresses = {*netaddr::ParseAddr(kServer)},
                         .ca_bundle = lab.ca()->bundle_path()};
}

// "<size> <first bytes>" of a text, or the error.
std::string Describe(const std::expected<std::string, base::Error>& got) {
  if (!got) return "error: " + got.error().Text();
  return std::to_string(got->size()) + " " + got->substr(0, 8);
}

// Listening sockets on the private address, ports 80 and 443, in the calling namespace.
class Witness {
 public:
  Witness() {
    for (int port : {80, 443}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, kPrivate.c_str(), &sa.sin_addr);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ok_ = ok_ && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::listen(fd, 8) == 0;
      fds_.push_back(fd);
    }
  }
  ~Witness() {
    for (int fd : fds_) ::close(fd);
  }
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;
  // "untouched", or what went wrong.
  [[nodiscard]] std::string Verdict() const {
    if (!ok_) return "witness could not listen";
    for (int fd : fds_) {
      const int peer = ::accept(fd, nullptr, nullptr);
      if (peer >= 0) {
        ::close(peer);
        return "the private address was connected to";
      }
    }
    return "untouched";
  }

 private:
  bool ok_ = true;
  std::vector<int> fds_;
};

TEST(FeedDownloadInLab, BodyLimitAfterDecodingStatusesAndNoProxy) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  auto gzip = [](size_t size) {
    auto body = testing::Gzip(std::string(size, 'g'));
    EXPECT_TRUE(body) << body.error().Text();
    HttpReply reply = HttpReply::Text(200, body.value_or(""));
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return [reply](const HttpRequestRecord&) { return reply; };
  };
  auto text = [](int status, std::string body) {
    return [status, body](const HttpRequestRecord&) { return HttpReply::Text(status, body); };
  };
  (*web)->Handle("/exact", text(200, std::string(kLimit, 'x')));
  (*web)->Handle("/over", text(200, std::string(kLimit + 1, 'x')));
  (*web)->Handle("/gzip-exact", gzip(kLimit));
  (*web)->Handle("/gzip-over", gzip(kLimit + 1));
  (*web)->Handle("/empty", text(204, ""));
  (*web)->Handle("/missing", text(404, "no such list"));
  (*web)->Handle("/stall", [](const HttpRequestRecord&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return HttpReply::Text(200, "late");
  });
  const RemoteFeedGuard guard = LabGuard(**lab);

  auto seen = (*lab)->RunInRouter([&]() -> Outcome {
    // A proxy in the environment that would fail every request it saw.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::setenv(name, "http://192.0.2.2:3128", 1);
    }
    const base::Context ctx = base::Context::Background();
    const std::chrono::milliseconds timeout(5000);
    std::string out;
    for (const char* path :
         {"/exact", "/over", "/gzip-exact", "/gzip-over", "/empty", "/missing"}) {
      out +=
          Describe(ReadRemoteFeed(ctx, "https://" + kServer + path, kLimit, timeout, true, guard)) +
          "\n";
    }
    out += Describe(
               ReadRemoteFeed(ctx, "http://" + kServer + "/exact", kLimit, timeout, false, guard)) +
           "\n";
    const auto started = std::chrono::steady_clock::now();
    out += Describe(ReadRemoteFeed(ctx, "http://" + kServer + "/stall", kLimit,
                                   std::chrono::milliseconds(400), false, guard)) +
           "\n";
    const bool quick = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1200);
    out += std::string(quick ? "quick" : "slow") + "\n";
    // Without the seam the lab's documentation-range server is no public address.
    out += Describe(ReadRemoteFeed(ctx, "https://" + kServer + "/exact", kLimit, timeout, true)) +
           "\n";
    return out;
  });
  ASSERT_TRUE(seen) << seen.error().Text();
  const auto lines = Lines(*seen);
  ASSERT_EQ(lines.size(), 10u) << *seen;
  EXPECT_EQ(lines[0], "1048576 xxxxxxxx");
  EXPECT_EQ(lines[1], "error: feed exceeds 1048576 bytes");
  EXPECT_EQ(lines[2], "1048576 gggggggg");
  EXPECT_EQ(lines[3], "error: feed exceeds 1048576 bytes");
  EXPECT_EQ(lines[4], "0 ");
  EXPECT_EQ(lines[5], "error: feed returned HTTP 404");
  EXPECT_EQ(lines[6], "1048576 xxxxxxxx");
  EXPECT_TRUE(lines[7].starts_with("error: GET \"http://192.0.2.2/stall\": ")) << lines[7];
  EXPECT_NE(lines[7].find("timed out"), std::string::npos) << lines[7];
  EXPECT_EQ(lines[8], "quick");
  EXPECT_EQ(lines[9], "error: feed URL host must resolve to a public address");
  const auto requests = (*web)->Requests();
  ASSERT_GE(requests.size(), 3u);
  ASSERT_EQ(requests[2].headers.count("accept-encoding"), 1u);
  EXPECT_NE(requests[2].headers.at("accept-encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(requests[2].target, "/gzip-exact");
}

TEST(FeedDownloadInLab, RedirectsAndNamesReachOnlyPublicAddresses) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  // The certificate's name resolves to the private address and to the server.
  ASSERT_TRUE((*lab)->StartWanDNSRecords({
      {.name = "www.example.test", .address = kPrivate},
      {.name = "www.example.test", .address = kServer},
      {.name = "inside.example.test", .address = kPrivate},
  }));
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  auto redirect = [](std::string to) {
    return [to](const HttpRequestRecord&) { return HttpReply::Redirect(302, to); };
  };
  const std::string https = "https://" + kServer;
  (*web)->Handle("/list", [](const HttpRequestRecord&) { return HttpReply::Text(200, "landed"); });
  (*web)->Handle("/three", redirect(https + "/three-2"));
  (*web)->Handle("/three-2", redirect(https + "/three-3"));
  (*web)->Handle("/three-3", redirect(https + "/list"));
  (*web)->Handle("/four", redirect(https + "/four-2"));
  (*web)->Handle("/four-2", redirect(https + "/four-3"));
  (*web)->Handle("/four-3", redirect(https + "/four-4"));
  (*web)->Handle("/four-4", redirect(https + "/list"));
  (*web)->Handle("/to-http", redirect("http://" + kServer + "/list"));
  (*web)->Handle("/to-private", redirect("http://" + kPrivate + "/list"));
  const std::string resolv = (*lab)->dir() + "/resolv.conf";
  { std::ofstream(resolv) << "nameserver " << kServer << "\n"; }
  const RemoteFeedGuard guard = LabGuard(**lab);

  auto seen = (*lab)->RunInRouter(
      [&]() -> Outcome {
        Witness witness;
        const base::Context ctx = base::Context::Background();
        const std::chrono::milliseconds timeout(5000);
        std::string out;
        auto get = [&](const std::string& url, bool https_only) {
          out += Describe(ReadRemoteFeed(ctx, url, kLimit, timeout, https_only, guard)) + "\n";
        };
        get(https + "/three", true);
        get(https + "/four", true);
        get(https + "/to-http", true);
        get(https + "/to-http", false);
        get(https + "/to-private", false);
        get("https://www.example.test/list", true);
        get("https://inside.example.test/list", true);
        return out + witness.Verdict() + "\n";
      },
      {{"/etc/resolv.conf", resolv}});
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(Lines(*seen),
            (std::vector<std::string>{
                "6 landed",
                "error: GET \"https://192.0.2.2/list\": feed returned more than 3 redirects",
                "error: GET \"http://192.0.2.2/list\": feed URL must use https",
                "6 landed",
                "error: GET \"http://10.77.0.1/list\": feed URL host must resolve to a public "
                "address",
                "6 landed",
                "error: GET \"https://inside.example.test/list\": feed URL host must resolve to a "
                "public address",
                "untouched",
            }));
  // The fourth redirect is refused before it is followed.
  std::vector<std::string> targets;
  for (const auto& r : (*web)->Requests()) targets.push_back(r.target);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/four-4"), 1);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/list"), 3);
}

// The refreshes as the daemon runs them, their addresses and CA from the service's seams.
TEST(FeedDownloadInLab, RefreshesReadTheirFeedsThroughTheServiceSeams) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  // Stored feeds must name public hosts: the lab's server by a name.
  ASSERT_TRUE((*lab)->StartWanDNSRecords({{.name = "www.example.test", .address = kServer}}));
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  const std::string resolv = (*lab)->dir() + "/resolv.conf";
  { std::ofstream(resolv) << "nameserver " << kServer << "\n"; }
  (*web)->Handle("/blocklist", [](const HttpRequestRecord&) {
    return HttpReply::Text(200, "0.0.0.0 ads.example\n||track.example^\n");
  });
  (*web)->Handle("/reputation", [](const HttpRequestRecord&) {
    return HttpReply::Text(200, "203.0.113.0/24, 198.51.100.7\n");
  });
  const std::string db = (*lab)->dir() + "/router.db";
  const std::string bundle = (*lab)->ca()->bundle_path();

  auto seen = (*lab)->RunInRouter(
      [&]() -> Outcome {
        const base::Context ctx = base::Context::Background();
        auto store = store::OpenSQLite(ctx, db);
        if (!store) return std::unexpected(store.error());
        config::Config cfg = config::Normalize(config::Default());
        cfg.dns.shield.enabled = true;
        cfg.dns.shield.feeds = {{.id = "ads",
                                 .name = "",
                                 .enabled = true,
                                 .url = "https://www.example.test/blocklist",
                                 .path = ""}};
        cfg.security.ip_reputation.enabled = true;
        cfg.security.ip_reputation.feeds = {{.id = "rep",
                                             .enabled = true,
                                             .url = "http://www.example.test/reputation",
                                             .path = ""}};
        auto stored = (*store)->ReplaceConfigIfUnchanged(ctx, cfg, std::nullopt, "pre-apply",
                                                         {"alice", "config.apply", "applied"});
        if (!stored) return std::unexpected(stored.error());
        testing::FakeExecutor executor(apply::kModeDryRun);
        std::string out;
        for (bool seamed : {true, false}) {
          ServiceRuntime runtime;
          runtime.executor = &executor;
          ServiceSeams seams;
          if (seamed) {
            seams.feed_test_addresses = {*netaddr::ParseAddr(kServer)};
            seams.feed_ca_bundle = bundle;
          }
          auto service = NewWithRuntimeAndSeams(**store, std::move(runtime), std::move(seams));
          auto shield = service->feeds().RefreshDNSShieldFeeds(ctx, "alice");
          if (shield.error) return std::unexpected(*shield.error);
          for (const auto& s : shield.result.statuses) {
            out += base::Sprintf("%s %s %d %s\n", s.feed_id, s.status, s.domains, s.error);
          }
          out += Joined(shield.result.config.dns.shield.managed_blocked_domains.ToStrings()) + "\n";
          auto rep = service->feeds().RefreshIPReputationFeeds(ctx, "alice");
          if (rep.error) return std::unexpected(*rep.error);
          for (const auto& s : rep.result.statuses) {
            out += base::Sprintf("%s %s %d %s\n", s.feed_id, s.status, s.entries, s.error);
          }
          out += Joined(rep.result.config.security.ip_reputation.managed_blocked_sources) + "\n";
        }
        return out;
      },
      {{"/etc/resolv.conf", resolv}});
  ASSERT_TRUE(seen) << seen.error().Text();
  const std::string refused =
      "error 0 GET \"%s://www.example.test/%s\": feed URL host must resolve to a public address";
  EXPECT_EQ(Lines(*seen),
            (std::vector<std::string>{
                "ads ok 2 ",
                "ads.example,track.example",
                "rep ok 2 ",
                "198.51.100.7/32,203.0.113.0/24",
                // Without the seams: refused, and the lists stay as the last refresh left them.
                "ads " + base::Sprintf(refused, "https", "blocklist"),
                "ads.example,track.example",
                "rep " + base::Sprintf(refused, "http", "reputation"),
                "198.51.100.7/32,203.0.113.0/24",
            }));
}

}  // namespace
}  // namespace corvane::service
