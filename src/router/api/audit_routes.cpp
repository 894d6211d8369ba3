// The audit log: its newest entries, and its download as JSON or CSV, oldest first.
#include <algorithm>

#include "base/json/codec.h"
#include "base/text.h"
#include "router/api/config_export.h"
#include "router/api/detail/config_answers.h"
#include "router/api/request_readers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/service.h"
#include "router/store/audit.h"

namespace corvane::api {

void Server::HandleListAudit(Request& req, Response& res) const {
  auto records = service_->lifecycle().ListAudit(req.context, QueryLimit(req.raw_query));
  if (!records) {
    WriteError(res, 500, records.error());
    return;
  }
  detail::WriteSingleKeyJSON(res, 200, "records", *records);
}

void Server::HandleExportAudit(Request& req, Response& res) const {
  auto records = service_->lifecycle().ListAudit(
      req.context, BoundedAuditExportLimit(QueryValue(req.raw_query, "limit")));
  if (!records) {
    WriteError(res, 500, records.error());
    return;
  }
  // The limit was applied before this turn, so it picks the newest entries: with entries 1 to 5
  // and a limit of 2, the list 5, 4 is exported as 4, 5.
  std::reverse(records->begin(), records->end());
  // " CSV " counts as "csv"; an absent or blank format falls through to JSON.
  const std::string format = base::ToLower(base::TrimSpace(QueryValue(req.raw_query, "format")));
  if (format == "csv") {
    res.status = 200;
    res.headers.Set("Content-Type", "text/csv; charset=utf-8");
    res.headers.Set("Cache-Control", "no-store");
    res.headers.Set("Pragma", "no-cache");
    res.headers.Set("Content-Disposition", R"(attachment; filename="vantel-router-audit-export.csv")");
    res.body = AuditExportCSV(*records);
    return;
  }
  // Tested after the read, so a bad format answers 500 instead of 400 when the store fails. The
  // JSON attachment header is set only below this, which keeps the error from being offered as a
  // download.
  if (!format.empty() && format != "json") {
    WriteErrorText(res, 400, "audit export format must be json or csv");
    return;
  }
  res.headers.Set("Content-Disposition", R"(attachment; filename="vantel-router-audit-export.json")");
  WriteJSONText(res, 200, AuditExportJSON(*records, Now()));
}

}  // namespace corvane::api
