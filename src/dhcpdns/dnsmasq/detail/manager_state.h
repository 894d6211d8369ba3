// The manager's records of one apply, shared by the manager's files only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dhcpdns/dnsmasq/detail/manager_files.h"
#include "dhcpdns/dnsmasq/manager.h"

namespace corvane::dnsmasq {

// One instance found on disk before an apply.
struct Manager::InstanceState {
  Instance instance;  // rebuilt from its file names: no VRF, no texts
  int64_t pid = 0;
  bool had_pid = false;
  bool was_running = false;
};

// What one wanted instance needs, against what its files hold and its process runs on.
struct Manager::Plan {
  enum class Change { kNone, kReread, kRestart };
  // Its DHCP hosts: as they are; only added to (a file more, which dnsmasq reads by
  // itself); or written anew and read on SIGHUP.
  enum class DHCP { kSame, kAdd, kRewrite };

  Instance want;
  InstanceFiles files;
  const InstanceState* now = nullptr;  // its files on disk, when there are any
  bool running = false;                // a live process proven ours on its files
  bool main_same = false;
  bool blocked_same = false;
  bool hosts_same = false;
  DHCP dhcp = DHCP::kSame;
  Change change = Change::kNone;
  std::string why;                      // of the change, for its log record
  std::vector<std::string> dhcp_files;  // the DHCP hosts directory's files now
  std::string dhcp_added;               // DHCP::kAdd: the lines to add
  std::string check;                    // DHCP::kReread: the new lines as configuration lines
  std::string old_hosts;                // the hosts file's text now
  // Its new files written aside before anything runs, each renamed onto its path (or the
  // path removed, where `temp` is empty) once the instance may read it.
  struct Staged {
    std::string path;
    std::string temp;
    bool hidden = false;  // in a directory dnsmasq watches
    bool done = false;
  };
  std::vector<Staged> staged;
  std::string staged_blocked;  // the new block list aside, which a second instance reads
  bool sighup_used = false;    // it read again on SIGHUP, which a restore then sends too
  std::string turnover;      // how its DNS was answered while it restarted, for its log record
};

// What an apply changed, to put back when a later step fails.
struct Manager::Undo {
  std::vector<detail::KeptFile> kept;               // in the order they were put aside
  std::vector<const Plan*> reread;                  // instances that read their files again
  std::vector<const Plan*> stopped;                 // instances stopped to restart
  std::vector<const InstanceState*> stale_stopped;  // instances no longer wanted, stopped
  std::vector<std::string> temps;                   // files written aside and not yet renamed
};

// Watches the second instance while the router's DNS is turned over to it: once it is gone,
// DNS goes back to the first instance at once, which answers as soon as it runs again.
class Manager::TurnoverWatch {
 public:
  TurnoverWatch(Manager& manager, int64_t pid);
  TurnoverWatch(const TurnoverWatch&) = delete;
  TurnoverWatch& operator=(const TurnoverWatch&) = delete;
  ~TurnoverWatch();
  // Whether the second instance ended and DNS was turned back.
  [[nodiscard]] bool Gone() const { return gone_.load(); }

 private:
  void Run(Manager& manager, int64_t pid);

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

}  // namespace corvane::dnsmasq
