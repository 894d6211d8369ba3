// The manager's records of one apply, shared by the manager's files only.
#pragma once

#include <cstdint>
#include <string>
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
  // Set while it restarts: the new block list written aside for the turnover's second
  // instance, and the hosts written already for it.
  std::string staged_blocked;
  bool hosts_written = false;
  bool sighup_used = false;  // it read again on SIGHUP, which a restore then sends too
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

}  // namespace corvane::dnsmasq
