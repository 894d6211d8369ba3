// A ping that runs beside a test inside a lab namespace, as a process of its own (so the
// test process keeps no thread), counting which echo requests went unanswered: the proof
// that a change on the router left a tunnel or a route carrying traffic. Test-only.
//
//   auto ping = testing::LabPing::Start(lab->wan(), "10.99.0.1", lab->dir() + "/ping.out");
//   ... change the router ...
//   auto result = ping->Stop();
//   EXPECT_EQ(result->lost, 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"
#include "testing/netns.h"

namespace corvane::testing {

struct PingResult {
  int64_t answered = 0;  // echo replies
  int64_t last = 0;      // the sequence number of the last reply
  // Requests before the last reply that got none; a request still in flight at the stop
  // does not count.
  int64_t lost = 0;
  int64_t longest_gap = 0;  // the most requests in a row without a reply, before the last one
};

class LabPing {
 public:
  // `ping -n -i <interval>` of `address` inside `ns`, its output written to `output_path`.
  [[nodiscard]] static std::expected<LabPing, base::Error> Start(
      const Netns& ns, const std::string& address, std::string output_path,
      std::chrono::milliseconds interval = std::chrono::milliseconds(50));
  LabPing(LabPing&& other) noexcept;
  LabPing(const LabPing&) = delete;
  LabPing& operator=(const LabPing&) = delete;
  LabPing& operator=(LabPing&&) = delete;
  ~LabPing();  // kills the ping if it still runs

  // Ends the ping (SIGINT, then its wait) and reads what it answered.
  [[nodiscard]] std::expected<PingResult, base::Error> Stop();

  // The replies in ping's output so far.
  [[nodiscard]] static PingResult Parse(std::string_view output);

 private:
  LabPing(pid_t pid, std::string output_path) : pid_(pid), output_path_(std::move(output_path)) {}

  pid_t pid_ = -1;
  std::string output_path_;
};

}  // namespace corvane::testing
