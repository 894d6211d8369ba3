// Which requests are large work, what the service estimates each takes, and the answer of
// one that the memory budget turns away. Health, version and the routes answered from
// memory are none of them: they never wait.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "base/format.h"
#include "host/memory/budget.h"
#include "router/api/decode.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/service/memory/large_work.h"
#include "router/service/memory/memory.h"
#include "router/service/service.h"

namespace corvane::api {
namespace {

// The body's declared length; nothing for a chunked one (or none at all).
std::optional<uint64_t> DeclaredLength(const Request& req) {
  if (!req.has_body) return 0;
  const std::string_view text = req.headers.Get("Content-Length");
  uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// The route of a request that reads the configuration's views, as the views note it: its
// method (a HEAD as the GET it answers) and path.
std::string ViewRouteOf(const Request& req) {
  return base::Sprintf("%s %s", req.method == "HEAD" ? "GET" : req.method, req.path);
}

}  // namespace

// The kind of large work is the one the matched route's registration names: the
// whole-configuration bodies, the changes and the refreshes of the stored document, its
// snapshots and rollbacks, and the answers derived from the whole document (the
// configuration itself is answered from memory, Mux::HandleFromMemory).
bool Server::IsLargeWork(const Request& req) const { return mux_.LargeWorkOf(req).has_value(); }

Admission Server::Admit(Request& req, Response& res) const {
  SetSecurityHeaders(res);
  if (Gate(req, res, nullptr) != GateOutcome::kPass) return {.pass = false};
  const auto work = mux_.LargeWorkOf(req);
  if (!work || service_ == nullptr) return {};
  const bool must_run = service::LargeWorkMustRun(*work);
  // Without an estimate (the store failed) nothing is held: the handler meets the failure.
  if (*work == service::LargeWork::kRollback || *work == service::LargeWork::kPendingRollback) {
    // What a rollback handles is the snapshot's document, not its body.
    auto bytes = service_->memory().RollbackEstimate(req.context, RollbackSnapshotID(req.path));
    if (!bytes) return {};
    return {.memory = *bytes, .must_run = must_run};
  }
  auto document = service_->memory().StoredDocumentBytes(req.context);
  if (!document) return {};
  const std::optional<uint64_t> declared = DeclaredLength(req);
  // A chunked body's size is known only as it is read. It is first taken to be as large as
  // the stored document, which a whole configuration posted back usually is; a body that
  // grows past that is claimed for again as it is read.
  const uint64_t assumed = std::max<uint64_t>(*document, kMaxJSONBodyBytes);
  if (service::LargeWorkReadsViews(*work)) {
    auto view = service_->memory().EstimateViewWork(req.context, *work, declared.value_or(assumed),
                                                    ViewRouteOf(req));
    if (!view) return {};
    req.counted_built_views = view->built;
    return {.memory = view->bytes, .must_run = must_run};
  }
  if (declared) {
    return {.memory = service::LargeWorkBytes(*work, *declared, *document), .must_run = must_run};
  }
  return {.memory = service::LargeWorkBytes(*work, assumed, *document),
          .must_run = must_run,
          .body_assumed = assumed,
          .memory_for_body = [kind = *work, stored = *document](uint64_t body) {
            return service::LargeWorkBytes(kind, body, stored);
          }};
}

void Server::ServeRoute(Request& req, Response& res) const {
  const auto work = service_ != nullptr ? mux_.LargeWorkOf(req) : std::nullopt;
  if (!work || !service::LargeWorkReadsViews(*work)) {
    mux_.ServeHTTP(req, res);
    return;
  }
  // A request that reads the configuration's views runs on the views its admission counted
  // on, or on memory held for building them again, or not at all; once answered, the views
  // it found know that its route built what it reads of them.
  const std::string route = ViewRouteOf(req);
  auto run = service_->memory().BeginViewWork(req.context, *work, route, req.counted_built_views);
  if (!run) {
    WriteMemoryBusy(&run.error(), res);
    return;
  }
  mux_.ServeHTTP(req, res);
  if (res.status == 200) service_->memory().NoteViewWorkServed(req.context, *run, route);
}

void WriteMemoryBusy(const memory::Refusal* refusal, Response& res) {
  SetSecurityHeaders(res);
  // Which limit it met, when the budget knows it: a cgroup's, or the machine's memory.
  const std::string limit =
      refusal == nullptr || refusal->limit_name.empty() ? "" : " (" + refusal->limit_name + ")";
  // Trying again helps unless the work could not fit even with nothing else in memory.
  if (refusal != nullptr && refusal->never_fits) {
    WriteErrorText(
        res, 503,
        base::Sprintf("not enough memory for this request: it needs %d MiB, more than "
                      "the daemon can give of the %d MiB it may use%s",
                      memory::NeedMiB(refusal->need), memory::FreeMiB(refusal->limit), limit));
    return;
  }
  res.headers.Set("Retry-After", "10");
  if (refusal == nullptr) {
    WriteErrorText(res, 503, "not enough free memory for this request; try again later");
    return;
  }
  WriteErrorText(res, 503,
                 base::Sprintf("not enough free memory for this request: it needs %d MiB, and %d "
                               "MiB of the %d MiB the daemon may use%s are free; try again later",
                               memory::NeedMiB(refusal->need), memory::FreeMiB(refusal->free),
                               memory::FreeMiB(refusal->limit), limit));
}

}  // namespace corvane::api
