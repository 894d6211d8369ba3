// The observability views and probes: alerts, notifications (read and clear), security
// envelopes, world facts, the live export, the diagnostics bundle as a download, and the
// diagnostic and network integrity runs with the integrity history.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "diagnostics/diagnostics.h"
#include "integrity/integrity.h"
#include "notifications/notification.h"
#include "router/api/decode.h"
#include "router/api/detail/read_answers.h"
#include "router/api/request_readers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/liveexport/bundle.h"
#include "router/service/memory/large_work.h"
#include "router/service/observability/diagnostics_bundle.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/views_records.h"
#include "router/service/service.h"
#include "router/store/records.h"
#include "security/envelope/envelope.h"

namespace corvane::api {
namespace {

constexpr int64_t kWorldFactsLimitMax = 1000;

// The body of a mark-read or clear: the fingerprints named, or every current one.
struct NotificationInput {
  // Neither field is checked here: a body that sets both, or neither, goes to the service as it
  // is.
  std::vector<std::string> fingerprints;
  bool all = false;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("fingerprints", &NotificationInput::fingerprints, json::kOmitEmpty),
                      F("all", &NotificationInput::all, json::kOmitEmpty)};
  }
};

// The limit of the world views: absent 250; a decimal integer from 1 to 1000; anything else
// refused, a number too large to read as one that is not an integer.
std::expected<int64_t, base::Error> ParseWorldFactsLimit(std::string_view raw_query) {
  // Must stay a named string: text below is a view into it, and a temporary would be gone by then.
  const std::string raw = QueryValue(raw_query, "limit");
  std::string_view text = base::TrimSpace(raw);
  // A blank value, as in "limit=", counts as absent.
  if (text.empty()) return 250;
  bool negative = false;
  // The sign is taken off so that the digits can be checked alone. A lone "+" leaves nothing and
  // is refused as no integer, "+5" gives 5, and "-5" is refused through negative.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Eighteen digits reach at most 999999999999999999, below the int64_t maximum of about 9.2e18,
  // so the sum below cannot overflow. Leading zeros count towards the eighteen.
  const bool integer = !text.empty() && text.size() <= 18 &&
                       text.find_first_not_of("0123456789") == std::string_view::npos;
  int64_t value = 0;
  // Runs over an empty view when the text is no integer, leaving 0. For "250" the value goes 2,
  // 25, 250.
  for (const char c : integer ? text : std::string_view()) value = value * 10 + (c - '0');
  // The test for less than 1 also catches "0" and "+0".
  if (!integer || negative || value < 1) {
    return std::unexpected(base::Errorf("world facts limit must be a positive integer"));
  }
  // 1000 itself is accepted; 1001 gets its own message, which names the maximum.
  if (value > kWorldFactsLimitMax) {
    return std::unexpected(base::Errorf("world facts limit must be <= %d", kWorldFactsLimitMax));
  }
  return value;
}

// For calls that return only success or failure. Every failure is a 500 here, so a refusal that
// should be the client's fault has to be answered before this is reached.
void WriteStatusAnswer(Response& res, const base::Status& status) {
  if (!status) {
    WriteError(res, 500, status.error());
    return;
  }
  WriteOK(res);
}

// A run that produced a result and then failed to store or audit it is the server's
// failure; one without a result was refused or could not run.
template <typename Result>
void WriteRunOutcome(Response& res, const service::RunOutcome<Result>& outcome,
                     bool produced_result) {
  // An outcome can hold an error and a result together. The error wins, and the result is then not
  // sent.
  if (outcome.error) {
    WriteError(res, produced_result ? 500 : 400, *outcome.error);
    return;
  }
  WriteSingleKeyJSON(res, 200, "result", outcome.result);
}

void HandleDiagnosticsBundle(service::Service& s, Request& req, Response& res) {
  auto bundle = s.observability().DiagnosticsBundle(req.context);
  if (!bundle) {
    WriteError(res, 500, bundle.error());
    return;
  }
  // Set only once the bundle exists, so that an error is shown as an answer and not saved as a
  // file.
  res.headers.Set("Content-Disposition",
                  R"(attachment; filename="vantel-router-diagnostics.json")");
  // The encoder's pieces are passed on as they are, not joined here into one large string.
  WriteJSONPieces(res, 200, service::EncodeDiagnosticsBundlePieces(*bundle));
}

void HandleWorldFacts(service::Service& s, Request& req, Response& res) {
  // The limit is checked before anything is read, so a bad one costs no store work.
  auto limit = ParseWorldFactsLimit(req.raw_query);
  if (!limit) {
    WriteError(res, 400, limit.error());
    return;
  }
  detail::WriteReadAnswer(res, s.observability().WorldFacts(req.context, *limit));
}

void HandleWorldLiveExport(service::Service& s, Request& req, Response& res) {
  auto limit = ParseWorldFactsLimit(req.raw_query);
  if (!limit) {
    WriteError(res, 400, limit.error());
    return;
  }
  // Only "true" is refused, in whatever case and with spaces around it. Other values, such as "1",
  // are let through but not passed on: the call below gets a constant false.
  if (base::ToLower(base::TrimSpace(QueryValue(req.raw_query, "training_consent"))) == "true") {
    WriteErrorText(res, 400, "training_consent cannot be enabled from the live export API");
    return;
  }
  // Passed on without a check, and "" when absent. If the service fails over it, the answer is a
  // 500, as for other failures of the export.
  const std::string stage(base::TrimSpace(QueryValue(req.raw_query, "stage")));
  auto bundle = s.observability().LiveExport(req.context, *limit, stage, false);
  if (!bundle) {
    WriteError(res, 500, bundle.error());
    return;
  }
  // Served in exactly the encoding its hash was taken over.
  WriteJSONText(res, 200, liveexport::EncodeBundle(*bundle));
}

}  // namespace

// The handlers capture the two pointers by value at registration, so the service and this Server
// must stay at their addresses for as long as requests are served.
void Server::RegisterObservabilityViewRoutes() {
  using service::LargeWork;
  service::Service* s = service_;
  const Server* self = this;
  mux_.Handle("GET /v1/observability/diagnostics", LargeWork::kDiagnosticsBundle,
              [s](Request& req, Response& res) { HandleDiagnosticsBundle(*s, req, res); });
  // The kind of work lets the request's memory be estimated before the handler runs: as much as
  // building the views takes at first, and the smaller cost of the answer while they are still
  // kept.
  mux_.Handle("GET /v1/alerts", LargeWork::kDocumentView, [s](Request& req, Response& res) {
    detail::WriteReadAnswer(
        res, s->observability().ListAlerts(req.context, QueryLimit(req.raw_query)), "alerts");
  });
  mux_.Handle("GET /v1/notifications", LargeWork::kDocumentView, [s](Request& req, Response& res) {
    detail::WriteReadAnswer(
        res, s->observability().ListNotifications(req.context, QueryLimit(req.raw_query)),
        "notifications");
  });
  mux_.Handle(
      "POST /v1/notifications/read", LargeWork::kDocumentView, [s](Request& req, Response& res) {
        NotificationInput in;
        if (auto decoded = DecodeJSON(req, res, in, false); !decoded) {
          WriteError(res, 400, decoded.error());
          return;
        }
        // Marking as read passes no actor, while clearing below names the one who did it.
        WriteStatusAnswer(
            res, s->observability().MarkNotificationsRead(req.context, in.fingerprints, in.all));
      });
  mux_.Handle("POST /v1/notifications/clear", LargeWork::kDocumentView,
              [s, self](Request& req, Response& res) {
                NotificationInput in;
                if (auto decoded = DecodeJSON(req, res, in, false); !decoded) {
                  WriteError(res, 400, decoded.error());
                  return;
                }
                WriteStatusAnswer(
                    res, s->observability().ClearNotifications(req.context, in.fingerprints, in.all,
                                                               self->ActorFromRequest(req)));
              });
  mux_.Handle(
      "GET /v1/security/envelopes", LargeWork::kDocumentView, [s](Request& req, Response& res) {
        detail::WriteReadAnswer(
            res, s->observability().SecurityEnvelopes(req.context, QueryLimit(req.raw_query)),
            "envelopes");
      });
  mux_.Handle("GET /v1/world/facts", LargeWork::kDocumentView,
              [s](Request& req, Response& res) { HandleWorldFacts(*s, req, res); });
  mux_.Handle("GET /v1/world/live-export", LargeWork::kDocumentView,
              [s](Request& req, Response& res) { HandleWorldLiveExport(*s, req, res); });
  mux_.Handle("POST /v1/diagnostics/run", [s, self](Request& req, Response& res) {
    diagnostics::Request in;
    if (auto decoded = DecodeJSON(req, res, in, false); !decoded) {
      WriteError(res, 400, decoded.error());
      return;
    }
    auto run = s->observability().RunDiagnostic(req.context, self->ActorFromRequest(req), in);
    // A result that names its tool shows that the diagnostic ran, so an error beside it gives 500.
    // With an empty tool the error is taken as a refusal and gives 400.
    WriteRunOutcome(res, run, !run.result.tool.empty());
  });
  mux_.Handle("POST /v1/network-integrity/run", LargeWork::kIntegrityRun,
              [s, self](Request& req, Response& res) {
                integrity::Request in;
                if (auto decoded = DecodeJSON(req, res, in, false); !decoded) {
                  WriteError(res, 400, decoded.error());
                  return;
                }
                auto run = s->observability().RunNetworkIntegrity(req.context,
                                                                  self->ActorFromRequest(req), in);
                // Here an id or a target is enough to count as a result, so a run that failed
                // before it got an id but has its target is still answered 500.
                WriteRunOutcome(res, run, !run.result.id.empty() || !run.result.target.empty());
              });
  mux_.Handle("GET /v1/network-integrity/results", [s](Request& req, Response& res) {
    detail::WriteReadAnswer(
        res, s->observability().ListNetworkIntegrityResults(req.context, QueryLimit(req.raw_query)),
        "results");
  });
  // Reads neither a body nor a query: the request cannot pick out single results.
  mux_.Handle("DELETE /v1/network-integrity/results", [s, self](Request& req, Response& res) {
    WriteStatusAnswer(res, s->observability().ClearNetworkIntegrityResults(
                               req.context, self->ActorFromRequest(req)));
  });
}

}  // namespace corvane::api
