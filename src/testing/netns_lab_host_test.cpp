#include "testing/netns_lab.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "host/executil/process_runner.h"
#include "testing/standin.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(RouterLab, WanDNSAnswersAtItsDocumentationAddress) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  ASSERT_TRUE((*lab)->StartWanDNS({{"www.example.test", "198.51.100.10"}}));
  const std::string server = RouterLab::WanLink(0).peer_v4;
  EXPECT_EQ(server, "192.0.2.2");
  // Answered at once: the start waits until the server answers.
  auto answer = RouterLab::QueryA((*lab)->router(), server, "www.example.test");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, std::vector<std::string>{"198.51.100.10"});
  auto unknown = RouterLab::QueryA((*lab)->router(), server, "nothing.example.test");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("rcode"), std::string::npos) << unknown.error().Text();

  // One a round trip away answers the same, that much later.
  ASSERT_TRUE((*lab)->StartWanDNSOn({{.name = "www.example.test", .address = "198.51.100.10"}}, 0,
                                    "192.0.2.3", "", std::chrono::milliseconds(300)));
  const auto asked = std::chrono::steady_clock::now();
  answer = RouterLab::QueryA((*lab)->router(), "192.0.2.3", "www.example.test");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, std::vector<std::string>{"198.51.100.10"});
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
}

TEST(RouterLab, WanDNSThatEndsAtStartSaysWhy) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  ASSERT_TRUE((*lab)->StartWanDNS({{"www.example.test", "198.51.100.10"}}));
  // A second server on the same address finds the port taken.
  auto second = (*lab)->StartWanDNS({{"www.example.test", "198.51.100.11"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            "start WAN DNS server: dnsmasq ended at start (status 2): dnsmasq: failed to create "
            "listening socket for 192.0.2.2: Address already in use");
  auto answer = RouterLab::QueryA((*lab)->router(), "192.0.2.2", "www.example.test");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, std::vector<std::string>{"198.51.100.10"});
}

TEST(RouterLab, RoutesBackAndServesWanDHCPOnRequest) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  ASSERT_TRUE((*lab)->StartWanDNS({{"www.example.test", "198.51.100.10"}}, 0, true));

  // Without NAT, the WAN answers the LAN only once it has a route back.
  ASSERT_TRUE((*lab)->lan().AddAddress("eth0", "10.77.0.50/24"));
  ASSERT_TRUE((*lab)->lan().AddRoute("default", "10.77.0.1"));
  EXPECT_FALSE(RouterLab::QueryA((*lab)->lan(), "192.0.2.2", "www.example.test"));
  ASSERT_TRUE((*lab)->RouteWanToLan());
  auto answer = RouterLab::QueryA((*lab)->lan(), "192.0.2.2", "www.example.test");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, std::vector<std::string>{"198.51.100.10"});

  // The router's WAN device takes a lease from the WAN side (replacing its address).
  auto lease = (*lab)->RequestLeaseOn((*lab)->router(), "wan0");
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_TRUE(lease->address.starts_with("192.0.2.1")) << lease->address;
  EXPECT_EQ(lease->router, "192.0.2.2");
  EXPECT_EQ(lease->dns, "192.0.2.2");
}

TEST(RouterLab, RunsCodeInTheRouterNamespaceWithItsOwnSysfs) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  const std::string resolv = (*lab)->dir() + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 192.0.2.2\n";
  auto seen = (*lab)->RunInRouter(
      []() -> std::expected<std::string, base::Error> {
        std::string out;
        for (const auto& e : fs::directory_iterator("/sys/class/net"))
          out += e.path().filename().string() + " ";
        std::ifstream in("/etc/resolv.conf");
        std::string line;
        std::getline(in, line);
        return out + "|" + line;
      },
      {{"/etc/resolv.conf", resolv}});
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_NE(seen->find("wan0 "), std::string::npos) << *seen;
  EXPECT_NE(seen->find("lan0 "), std::string::npos) << *seen;
  EXPECT_TRUE(seen->ends_with("|nameserver 192.0.2.2")) << *seen;

  auto failed = (*lab)->RunInRouter([]() -> std::expected<std::string, base::Error> {
    return std::unexpected(base::Error("boom"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "boom");
  auto crashed = (*lab)->RunInRouter([]() -> std::expected<std::string, base::Error> {
    ::raise(SIGKILL);
    return "";
  });
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().Text(), "code in the router namespace died of signal 9");
}

int ThreadsOfThisProcess() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The pids of the processes inside namespace `name`, in ascending order.
std::vector<int64_t> PidsInNamespace(const std::string& name) {
  executil::ProcessRunner runner;
  auto out = runner.Run(base::Context::Background(),
                        executil::Command{.name = "ip", .args = {"netns", "pids", name}});
  std::vector<int64_t> pids;
  if (!out) return pids;
  std::istringstream in(out->output);
  for (int64_t pid = 0; in >> pid;) pids.push_back(pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(RouterLab, ServersAreProcessesOfTheirOwnAndTheLabForksOnlyWithoutThreads) {
  CORVANE_SKIP_WITHOUT_LAB();
  {
    auto lab = RouterLab::Start();
    ASSERT_TRUE(lab) << lab.error().Text();
    ASSERT_TRUE((*lab)->StartWanDNS({{"a.test", "192.0.2.9"}}, 0, true));
    auto web = (*lab)->StartWanWeb();
    ASSERT_TRUE(web) << web.error().Text();
    auto udp = (*lab)->StartUdpCounter(9999);
    ASSERT_TRUE(udp) << udp.error().Text();
    EXPECT_EQ(ThreadsOfThisProcess(), 1);
    // dnsmasq, the web server's HTTP and HTTPS processes and the counter.
    EXPECT_EQ(PidsInNamespace((*lab)->wan().Name()).size(), 4U);

    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto refused =
        (*lab)->RunInRouter([]() -> std::expected<std::string, base::Error> { return "ran"; });
    stop.store(true);
    busy.join();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "run code in the router namespace: the test process runs 2 threads, and a fork "
              "copies only the calling one; end the others first");
    // A thread that has returned, and that the kernel lists a few milliseconds longer while
    // its exit closes a descriptor table of its own: the lab waits for it.
    std::thread ending([] {
      if (::unshare(CLONE_FILES) != 0) return;
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      for (int i = 0; fd >= 0 && i < 5000 && ::dup(fd) >= 0; ++i) {
      }
    });
    ending.join();
    auto ran =
        (*lab)->RunInRouter([]() -> std::expected<std::string, base::Error> { return "ran"; });
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(*ran, "ran");
  }
  // Every process the lab started was its child, and it waited for each.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET `url` with libcurl, trusting only `ca_bundle` (or the system's when empty); the
// body, or the error text.
std::expected<std::string, base::Error> Fetch(const std::string& url, const std::string& ca_bundle,
                                              bool follow = false) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  if (!ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
  // The certificate's name, without a resolver in the way.
  curl_slist* resolve = curl_slist_append(nullptr, "www.example.test:443:192.0.2.2");
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  if (rc != CURLE_OK) return std::unexpected(base::Error(curl_easy_strerror(rc)));
  return base::Sprintf("%d ", static_cast<int64_t>(status)) + body;
}

TEST(RouterLab, WanWebServesHttpAndHttpsFromTheLabCA) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = (*lab)->StartWanWeb();
  ASSERT_TRUE(web) << web.error().Text();
  // The handlers run in the test process: what they keep is the test's.
  int hellos = 0;
  (*web)->Handle("/hello", [&hellos](const HttpRequestRecord&) {
    ++hellos;
    return HttpReply::Text(200, "hi");
  });
  (*web)->Handle("/moved",
                 [](const HttpRequestRecord&) { return HttpReply::Redirect(302, "/hello"); });
  (*web)->Handle("/big",
                 [](const HttpRequestRecord&) { return HttpReply::Streamed(3 * 1024 * 1024 + 7); });
  auto udp = (*lab)->StartUdpCounter(9999);
  ASSERT_TRUE(udp) << udp.error().Text();
  const std::string bundle = (*lab)->ca()->bundle_path();
  auto seen = (*lab)->RunInRouter([&]() -> std::expected<std::string, base::Error> {
    std::string out;
    for (const auto& [url, ca, follow] :
         {std::tuple{"http://192.0.2.2/hello", std::string(), false},
          std::tuple{"https://192.0.2.2/hello", bundle, false},
          std::tuple{"https://www.example.test/hello", bundle, false},
          std::tuple{"https://192.0.2.2/hello", std::string(), false},
          std::tuple{"http://192.0.2.2/moved", std::string(), true},
          std::tuple{"http://192.0.2.2/missing", std::string(), false}}) {
      auto got = Fetch(url, ca, follow);
      out += (got ? *got : "error: " + got.error().Text()) + "\n";
    }
    auto big = Fetch("http://192.0.2.2/big", "");
    out += base::Sprintf("big %d\n", static_cast<int64_t>(big ? big->size() - 4 : 0));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    inet_pton(AF_INET, "192.0.2.2", &to.sin_addr);
    for (int i = 0; i < 3; ++i) sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(fd);
    return out;
  });
  ASSERT_TRUE(seen) << seen.error().Text();
  std::vector<std::string> lines;
  std::istringstream in(*seen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7U) << *seen;
  EXPECT_EQ(lines[0], "200 hi");
  EXPECT_EQ(lines[1], "200 hi");
  EXPECT_EQ(lines[2], "200 hi");
  EXPECT_TRUE(lines[3].starts_with("error: ")) << lines[3];  // not trusted without the lab CA
  EXPECT_EQ(lines[4], "200 hi");
  EXPECT_TRUE(lines[5].starts_with("404 ")) << lines[5];
  EXPECT_EQ(lines[6], base::Sprintf("big %d", int64_t{3 * 1024 * 1024 + 7}));
  EXPECT_TRUE((*udp)->WaitFor(3, std::chrono::milliseconds(3000)));
  EXPECT_EQ(hellos, 4);  // the untrusted HTTPS fetch never got to ask
  const auto requests = (*web)->Requests();
  ASSERT_EQ(requests.size(), 7U);
  EXPECT_EQ(requests[0].target, "/hello");
  EXPECT_FALSE(requests[0].tls);
  EXPECT_TRUE(requests[1].tls);
  EXPECT_EQ(requests[2].host, "www.example.test");
}

// What a lab leaves for the parent to look at: its namespaces, its WAN DNS pid, its dir.
struct Leftovers {
  std::vector<std::string> namespaces;
  int64_t dns_pid = 0;
  std::string dir;
};

// Forks a test process that builds a lab with a WAN DNS server, reports it, and then
// either fails an assertion (the lab's destructor runs) or is killed outright.
Leftovers RunChildLab(bool killed) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    [&] {
      auto lab = RouterLab::Start();
      ASSERT_TRUE(lab);
      ASSERT_TRUE((*lab)->StartWanDNS({{"a.test", "192.0.2.9"}}));
      ASSERT_TRUE((*lab)->StartWanWeb());
      ASSERT_TRUE((*lab)->StartUdpCounter(9999));
      std::ifstream pid((*lab)->dir() + "/wan0-dns.pid");
      int64_t dns = 0;
      pid >> dns;
      std::string report =
          base::Sprintf("%s %s %s %s %d", (*lab)->router().Name(), (*lab)->wan().Name(),
                        (*lab)->lan().Name(), (*lab)->dir(), dns);
      (void)!write(fds[1], report.data(), report.size());
      close(fds[1]);
      if (killed) ::raise(SIGKILL);
      ASSERT_TRUE(false) << "this failure in a child lab process is deliberate";
    }();
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
    report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  Leftovers left;
  std::istringstream in(report);
  for (int i = 0; i < 3; ++i) {
    std::string name;
    in >> name;
    left.namespaces.push_back(name);
  }
  in >> left.dir >> left.dns_pid;
  return left;
}

TEST(RouterLab, LeavesNothingAfterAFailedOrKilledTest) {
  CORVANE_SKIP_WITHOUT_LAB();
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "failed assertion");
    Leftovers left = RunChildLab(killed);
    ASSERT_EQ(left.namespaces.size(), 3U);
    ASSERT_GT(left.dns_pid, 0);
    if (killed) {
      // The forked servers died with their test process; dnsmasq, a program of its own,
      // is left for the next lab's sweep. Another test process may sweep first: what is
      // left is seen only while the namespace is there.
      const bool running = ProcessRunning(left.dns_pid);
      std::vector<int64_t> in_wan = PidsInNamespace(left.namespaces[1]);
      for (int i = 0; i < 100 && in_wan.size() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        in_wan = PidsInNamespace(left.namespaces[1]);
      }
      if (fs::exists("/run/netns/" + left.namespaces[1])) {
        EXPECT_TRUE(running);
        EXPECT_EQ(in_wan, std::vector<int64_t>{left.dns_pid});
      }
      auto next = RouterLab::Start();  // finds the killed run's lab by its name
      ASSERT_TRUE(next) << next.error().Text();
    }
    for (const std::string& name : left.namespaces) {
      EXPECT_FALSE(fs::exists("/run/netns/" + name)) << name;
    }
    for (int i = 0; i < 100 && ProcessRunning(left.dns_pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(ProcessRunning(left.dns_pid));
    EXPECT_FALSE(fs::exists(left.dir)) << left.dir;
  }
}

}  // namespace
}  // namespace corvane::testing
