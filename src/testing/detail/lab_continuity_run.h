// The steps of a continuity run (lab_continuity.h) and what they share: the lab, the daemon,
// the LAN client that keeps asking, the upstream that counts what reaches it. Shared by the
// continuity run's files only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "testing/lab_api.h"
#include "testing/lab_continuity.h"
#include "testing/lab_daemon.h"
#include "testing/lab_prober.h"
#include "testing/netns_lab.h"
#include "testing/stub_dns.h"

namespace corvane::testing::detail {

using Effect = std::function<std::expected<std::string, base::Error>()>;
using Call = std::function<std::expected<LabHTTPAnswer, base::Error>()>;

inline constexpr std::string_view kContinuityAPI = "http://127.0.0.1:8088";
inline constexpr std::string_view kContinuityRouter = "10.77.0.1";
// Public, so that the shield's rebind protection lets the upstream's answer through.
inline constexpr std::string_view kUpstreamAddress = "192.88.99.10";
inline constexpr std::string_view kSinkhole = "192.0.2.99";
// The router's own AAAA record over IPv6.
inline constexpr std::string_view kNASv6 = "2001:db8:ffff::5";

class ContinuityLab {
 public:
  ContinuityLab(RouterLab& lab, std::unique_ptr<StubDNSServer> upstream);
  ~ContinuityLab();

  // The daemon `program` in live mode on the lab's database, `binds` mounted as
  // LabDaemonOptions says, once its start-up reconcile finished; the output of the one
  // before it is kept.
  [[nodiscard]] base::Status StartDaemon(const std::string& program,
                                         std::map<std::string, std::string> binds = {});
  // The daemon ended with `sig` (SIGTERM waits for it, SIGKILL too).
  void StopDaemon(int sig);
  [[nodiscard]] LabDaemon* daemon() const { return daemon_.get(); }
  [[nodiscard]] std::string Output() const;

  // Runs `call` as one step, measured by the prober, and looks at `effect` after it.
  ContinuityStep Step(std::string name, bool block_list, const Call& call, const Effect& effect);

  // A live change goes pending; it is confirmed as its operator would.
  [[nodiscard]] base::Status ConfirmIfPending(const LabHTTPAnswer& answer) const;
  [[nodiscard]] std::expected<config::Config, base::Error> Stored() const;
  [[nodiscard]] Call ApplyChanged(const std::function<void(config::Config&)>& change,
                                  std::string reason);
  [[nodiscard]] Call Post(std::string path, std::string body);
  // The daemon stopped (SIGTERM) and `program` started on its data and /run.
  [[nodiscard]] Call Restarted(std::string program);
  [[nodiscard]] Effect Answers(std::string name, std::string want) const;
  [[nodiscard]] Effect Gone(std::string name) const;
  [[nodiscard]] Effect Offered(std::string mac, std::string address) const;
  [[nodiscard]] Effect InTable(std::string comment) const;
  // Every question about blocked names answered by the router as it must (A `a`, AAAA ::,
  // ANY `any`, every other type without data) over UDP and TCP, none of them upstream.
  [[nodiscard]] Effect AnswersEveryQuestion(std::string a, std::vector<std::string> any) const;
  void RollbackOfOneHost(const std::string& suffix, const std::string& host,
                         const std::string& address);

  // Over IPv4 the prober renews the lease, DISCOVERs and keeps a TCP connection too; over
  // IPv6 it watches the client's address of `watched_prefix` and its default route instead.
  [[nodiscard]] base::Status StartProber(std::vector<ProbedName> names,
                                         std::string watched_prefix = "");

  // lab_continuity_faults.cpp: a block-list change during which the daemon is killed once
  // the turnover reached `point`, and the start on the same data after it; the second
  // instance killed during a change; a change on a full /run and the next one with room.
  enum class KillPoint { kSecondAnswers, kTurnedOver, kBeforeTurnedBack };
  void KilledAt(KillPoint point, const std::string& program, int round);
  void SecondInstanceKilled(int round);
  void RunFull(int round);

  // The dnsmasq files of the daemon's /run, and the default instance's pid there (0: none).
  [[nodiscard]] std::string RunDir() const;
  [[nodiscard]] int64_t Pid(const std::string& file = "vantel-dnsmasq.pid") const;
  // What is left of a turnover: "" when nothing.
  [[nodiscard]] std::string TurnoverLeft() const;
  // Whether the firewall's turnover set holds an interface.
  [[nodiscard]] bool TurnedOver() const;
  // A block-list change that touches nothing else: the feeds' last name renamed, refreshed.
  [[nodiscard]] Call Refresh(int round);

  [[nodiscard]] LabAPI& api() { return api_; }
  [[nodiscard]] RouterLab& lab() { return lab_; }
  [[nodiscard]] std::vector<ContinuityStep>& steps() { return steps_; }
  void Leased(std::string address) { lease_ = std::move(address); }
  // The router's address the client asks: its IPv4 LAN address unless set.
  void Ask(std::string server) { server_ = std::move(server); }

 private:
  RouterLab& lab_;
  LabAPI api_;
  std::unique_ptr<StubDNSServer> upstream_;
  std::unique_ptr<LabDaemon> daemon_;
  std::string output_;  // of the daemons that ended
  std::string server_ = std::string(kContinuityRouter);
  std::string lease_;
  std::unique_ptr<LabProber> prober_;
  std::vector<ContinuityStep> steps_;
};

// The feeds of the shield's 200,000 names, 150,000 and 100,000 lines, written as
// scripts/large-config-bench writes them; the last name is "adsnew<round>" from round 1 on.
void WriteFeeds(const std::string& dir, int round);

}  // namespace corvane::testing::detail
