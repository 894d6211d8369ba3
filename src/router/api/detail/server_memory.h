// What the Server keeps in memory from the store between requests, each under the change
// mark taken before its read (detail/kept.h): whether local users exist, the health record,
// and the answers of the routes whose answer is a function of the stored configuration.
#pragma once

#include <deque>
#include <mutex>

#include "router/api/detail/health_answer.h"
#include "router/api/detail/kept.h"
#include "router/api/http.h"
#include "router/service/lifecycle/health.h"

namespace corvane::api::detail {

struct ServerMemory {
  KeptCopies<bool> has_local_users;
  // Its "now" is the moment of each answer. Its degraded state is the service's own and set
  // just after the store's write that goes with it: a second at most.
  KeptCopies<KeptHealth> health{std::chrono::seconds(1)};
  // The answer of GET /v1/router/config, kept while no live apply awaits confirmation (the
  // pending record's remaining seconds change with every answer).
  Kept<Response> config;
  // Held while the configuration's answer is built: the requests that meet a new record
  // together take the first one's answer instead of each encoding the whole document.
  std::mutex config_build;
  Kept<Response> pending;  // of GET /v1/router/config/pending, on the same terms
  // One per route registered by HandleStoreView; a deque, so that each stays in place.
  std::deque<Kept<Response>> views;
};

}  // namespace corvane::api::detail
