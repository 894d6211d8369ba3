// One DNS question of any type from inside a lab namespace, over UDP or TCP, and what came
// back: the response code and the answer section's records. For the tests that hold the
// router to what it answers for each type. Test-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/netns.h"

namespace corvane::testing {

struct LabDNSReply {
  std::string rcode;                 // "NOERROR", "NXDOMAIN", ...
  std::vector<std::string> records;  // "A 0.0.0.0", "AAAA ::", "HTTPS 1 . alpn=h2", ...
};

// Asks `server` at `port` from inside `ns` about `name` of `type` ("A", "HTTPS", "ANY", a
// name ldns knows). Errors: a name or type it cannot ask for, no answer within `timeout`.
[[nodiscard]] std::expected<LabDNSReply, base::Error> AskDNS(
    const Netns& ns, const std::string& server, const std::string& name, const std::string& type,
    bool tcp, uint16_t port = 53, std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace corvane::testing
