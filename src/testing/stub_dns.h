// A DNS server of the test's own whose answers are scripted per query type: address
// records, a response code, silence, garbage, an empty datagram, a stranger's answer first,
// or a truncated UDP answer that makes the client ask again over TCP; optionally after a
// delay. Built and parsed with ldns; serves UDP and TCP on one port until the server goes:
// on loopback of the test's own namespace from a thread, on an address inside a lab
// namespace from a lab server process (lab_servers.h), so that the test process keeps no
// thread of its own there and the lab may fork. Test-only.
#pragma once

// Before ldns, which would otherwise define bool, true and false as macros.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <ldns/ldns.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testing/netns.h"

namespace corvane::testing {

// What the stub server does with a query of one type.
struct StubReply {
  enum class Kind { kAnswer, kSilence, kGarbage, kEmpty, kStrangerFirst, kTruncated };
  Kind kind = Kind::kAnswer;
  ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
  std::vector<std::string> records;  // zone-file lines of the answer section
  std::chrono::milliseconds delay{0};
};

// Answers `records` (a truncated UDP answer with kTruncated: the records come over TCP).
[[nodiscard]] inline StubReply Records(std::vector<std::string> records,
                                       StubReply::Kind kind = StubReply::Kind::kAnswer) {
  return {.kind = kind, .rcode = LDNS_RCODE_NOERROR, .records = std::move(records), .delay = {}};
}
[[nodiscard]] inline StubReply Rcode(ldns_pkt_rcode rcode) {
  return {.kind = StubReply::Kind::kAnswer, .rcode = rcode, .records = {}, .delay = {}};
}
[[nodiscard]] inline StubReply Doing(StubReply::Kind kind) {
  return {.kind = kind, .rcode = LDNS_RCODE_NOERROR, .records = {}, .delay = {}};
}

class StubDNSServer {
 public:
  // On a free port of 127.0.0.1 (or ::1); null when the sockets cannot be made.
  static std::unique_ptr<StubDNSServer> Start(std::map<ldns_rr_type, StubReply> replies,
                                              bool v6 = false);
  // On `address` and `port` inside `ns`, in a process of its own.
  static std::expected<std::unique_ptr<StubDNSServer>, base::Error> StartIn(
      const Netns& ns, const std::string& address, uint16_t port,
      std::map<ldns_rr_type, StubReply> replies);
  StubDNSServer(const StubDNSServer&) = delete;
  StubDNSServer& operator=(const StubDNSServer&) = delete;
  ~StubDNSServer();

  // "127.0.0.1:5353", "[::1]:5353".
  [[nodiscard]] const std::string& Endpoint() const { return endpoint_; }
  // "printer.lan. A" per query received, in order; "... A tcp" for one over TCP.
  [[nodiscard]] std::vector<std::string> Queries() const;

 private:
  explicit StubDNSServer(std::map<ldns_rr_type, StubReply> replies)
      : replies_(std::move(replies)) {}
  [[nodiscard]] base::Status Listen(Fd udp, Fd tcp, bool v6);
  void Serve();
  void Record(std::string query);
  void ServeTCP(int fd);
  std::vector<std::vector<uint8_t>> Answer(const uint8_t* data, size_t size, bool tcp);

  std::map<ldns_rr_type, StubReply> replies_;
  Fd udp_;
  Fd tcp_;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> queries_;
  // In process mode: the serving process, and the pipe on which it writes each query as a
  // line (the read end here, the write end there).
  pid_t pid_ = -1;
  Fd query_log_;
  mutable std::string partial_;
};

}  // namespace corvane::testing
