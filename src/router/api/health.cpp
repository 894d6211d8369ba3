// GET /v1/router/health and GET /v1/router/version.
#include "base/json/codec.h"
#include "buildinfo/buildinfo.h"
#include "router/api/detail/server_memory.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/api/store_changes.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/service.h"

namespace corvane::api {
namespace {

// The build identity; commit and build date left out when empty.
struct VersionInfo {
  std::string product = "vantel-router";
  std::string version;
  std::string display_version;
  std::string commit;
  std::string build_date;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("product", &VersionInfo::product), F("version", &VersionInfo::version),
                      F("display_version", &VersionInfo::display_version),
                      F("commit", &VersionInfo::commit, json::kOmitEmpty),
                      F("build_date", &VersionInfo::build_date, json::kOmitEmpty)};
  }
};

}  // namespace

void Server::HandleHealth(Request& req, Response& res) const {
  // Taken before the service is read, so that an answer computed while things change is kept under
  // the earlier mark, never under one newer than its data.
  const auto mark = MemoryMark();
  auto health = service_->lifecycle().Health(req.context);
  if (!health) {
    WriteError(res, 500, health.error());
    return;
  }
  // An error has returned above, so it is never kept; without a mark the answer is written but not
  // kept.
  if (mark) memory_->health.Keep(*mark, detail::KeepHealth(*health));
  WriteJSON(res, 200, *health);
}

// Answers from what HandleHealth kept, without asking the service. False means that nothing was
// written to the response, so the request still needs its full handler.
bool Server::HealthFromMemory(Request&, Response& res) const {
  const auto mark = MemoryMark();
  auto kept = mark ? memory_->health.Find(*mark) : nullptr;
  if (kept == nullptr) return false;
  // The clock the service reads for it: the host's real time.
  std::string body;
  // The 48 spare bytes leave room for the time; reserve sets no limit, so a longer text only costs
  // another allocation.
  body.reserve(kept->before_now.size() + kept->after_now.size() + 48);
  detail::AppendHealthJSON(body, *kept, base::Time::Now());
  WriteOwnedJSONText(res, 200, std::move(body));
  return true;
}

// Needs no service and no kept answer: the record is filled afresh from buildinfo for each
// request.
void Server::HandleVersion(Request&, Response& res) const {
  VersionInfo info;
  info.version = std::string(buildinfo::Version());
  info.display_version = buildinfo::DisplayVersion();
  info.commit = std::string(buildinfo::Commit());
  info.build_date = std::string(buildinfo::BuildDate());
  WriteJSON(res, 200, info);
}

}  // namespace corvane::api
