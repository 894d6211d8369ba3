// The HTTP request and response records that the API's handlers see, free of any server
// library: the HTTP server (http_server.h) fills a Request per request and writes the
// Response that a Handler leaves behind. Header names compare ignoring letter case.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json/spliced_text.h"

namespace corvane::api {

// Header fields in arrival order; names compare ignoring ASCII letter case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  [[nodiscard]] std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // as received ("GET")
  std::string target;     // the request target as received
  std::string scheme;     // of an absolute-form target; usually empty
  std::string path;       // decoded path
  std::string raw_path;   // escaped path, as received
  std::string raw_query;  // after '?', as received, without '?'
  std::string host;       // the raw Host header
  Headers headers;
  std::string body;
  bool has_body = false;        // the request declared a body (length or chunked)
  bool body_too_large = false;  // the body exceeded the server's limit; `body` is empty
  std::string remote_addr;      // the peer, "ip:port" ("[::1]:5000")
  bool tls = false;             // arrived over TLS
  base::Context context = base::Context::Background();
  // Path parameters filled by the multiplexer ({name} -> segment, decoded).
  std::vector<std::pair<std::string, std::string>> path_params;
  // Its admission's memory estimate counted on the configuration's views being built
  // already: its handler checks that they still are (admission.cpp).
  bool counted_built_views = false;

  // The value of the path parameter `name`, or "" when the pattern has none.
  [[nodiscard]] std::string_view PathValue(std::string_view name) const;
};

// The body is the bytes of the pieces of `shared_body` in order, then `body`.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Texts kept elsewhere, sent from where they lie: an answer kept while the configuration
  // stays in force, or that configuration's own text, is not copied for every request; a
  // long text written as a JSON string (a plan's dnsmasq text) is escaped as it is sent.
  std::vector<json::Piece> shared_body;
  bool close_connection = false;  // close the connection once the answer is written
};

[[nodiscard]] size_t BodySize(const Response& res);
// The whole body as one text: for a caller that reads it rather than sends it.
[[nodiscard]] std::string BodyText(const Response& res);

// Handles one request; runs on a worker thread, never on an I/O thread, so it may block.
using Handler = std::function<void(Request&, Response&)>;

// Where a request goes once the server's inline handler has seen it.
enum class Dispatch {
  kAnswered,  // answered where it was read; the Response is written
  kQuick,     // to the Handler on the quick lane: short work, such as one read of the store
  kBlocking,  // to the Handler on the blocking lane: work that may wait on the store or the host
};

// What the admission of a request, before its body is read, decided.
struct Admission {
  // The gate lets the caller through. A body past the server's ordinary limit of a caller
  // it refuses is not read: the Response the admission filled answers it, and the
  // connection closes. Any other request it refuses goes on as it came, for its handler to
  // refuse.
  bool pass = true;
  // The bytes that the request's work is estimated to take (0: it waits for nothing).
  uint64_t memory = 0;
  // The work puts the host right (a rollback): it waits its turn, and is refused only when
  // it could never fit.
  bool must_run = false;
  // For a body whose size is known only once it is read (a chunked one): the body that
  // `memory` assumes, and the estimate for a body of a given size. A body that grows past
  // the one assumed is paused while the work's claim grows to what the bytes read ask for;
  // one whose estimate the budget cannot give is not read on. Null: the estimate does not
  // grow with the body. Called on the I/O thread, so it must not block.
  uint64_t body_assumed = 0;
  std::function<uint64_t(uint64_t body_bytes)> memory_for_body = nullptr;
};

// Runs on the I/O thread that read the request, so it never blocks or waits on a lock that
// is held across I/O: it answers from memory, or hands the request on, and then the
// Response it may have begun is dropped and the Handler starts afresh.
using InlineHandler = std::function<Dispatch(Request&, Response&)>;

}  // namespace corvane::api
