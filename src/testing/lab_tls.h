// TLS servers for tests of TLS clients: certificates of a throw-away CA of their own (a
// root, an intermediate and leaves for the wanted name, for another name, and one issued
// by the intermediate), and a server that completes handshakes with one of them or resets
// every connection whose ClientHello carries a given name. Handshakes only; no data. The
// server is a process of its own in a lab namespace, as the lab's other servers are
// (lab_servers.h), so that the test process keeps no thread. Test-only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/netns.h"
#include "testing/shared_memory.h"

namespace corvane::testing {

// PEM files in `dir`: the root (the bundle a client trusts) and three server chains.
class LabTLSCerts {
 public:
  [[nodiscard]] static std::expected<LabTLSCerts, base::Error> Create(
      const std::string& dir, const std::string& host, const std::vector<std::string>& ips);
  [[nodiscard]] const std::string& bundle_path() const { return bundle_path_; }

  struct Served {
    std::string chain_path;  // leaf first, then what the server presents with it
    std::string key_path;
  };
  [[nodiscard]] const Served& good() const { return good_; }         // root -> leaf(host)
  [[nodiscard]] const Served& wrong_name() const { return wrong_; }  // root -> leaf(other)
  [[nodiscard]] const Served& incomplete() const {
    return incomplete_;
  }                                                                 // leaf without its intermediate
  [[nodiscard]] const Served& chained() const { return chained_; }  // leaf with its intermediate

  // The subject common name and the DNS names of the wrong-name leaf.
  static constexpr const char* kOtherName = "other.invalid";

 private:
  std::string bundle_path_;
  Served good_;
  Served wrong_;
  Served incomplete_;
  Served chained_;
};

class LabTLSServer {
 public:
  // Listens on `address`:`port` inside `ns` and serves `served`; a ClientHello holding
  // `reset_name` (when not empty) gets a reset.
  [[nodiscard]] static std::expected<std::unique_ptr<LabTLSServer>, base::Error> Start(
      const Netns& ns, const std::string& address, uint16_t port, const LabTLSCerts::Served& served,
      const std::string& reset_name = "");
  LabTLSServer(const LabTLSServer&) = delete;
  LabTLSServer& operator=(const LabTLSServer&) = delete;
  // Ends the server's process.
  ~LabTLSServer();

  // Handshakes completed and connections reset so far.
  [[nodiscard]] int64_t completed() const { return counts_->completed.load(); }
  [[nodiscard]] int64_t resets() const { return counts_->resets.load(); }

  struct Counts {
    std::atomic<int64_t> completed{0};
    std::atomic<int64_t> resets{0};
  };

 private:
  LabTLSServer() = default;
  pid_t pid_ = -1;
  SharedMemory<Counts> counts_;  // kept by the serving process
};

}  // namespace corvane::testing
