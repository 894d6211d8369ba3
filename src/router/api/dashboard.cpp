// The catch-all route: the dashboard's built files outside "/v1", JSON 404 everywhere else.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "router/api/mux.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/api/static_file.h"

namespace corvane::api {
namespace {

// A path that is not there is an ordinary answer, but kFailed is not: callers log it and answer
// 500, while kMissing and kDirectory lead to a 404 or to the index.
enum class Lookup { kFile, kDirectory, kMissing, kFailed };

// Sets `failure` for kFailed alone. stat follows symbolic links, and whatever is no directory
// counts as kFile.
Lookup StatPath(const std::string& path, base::Error& failure) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, since the calls that build the message may change errno.
    const int err = errno;
    // ENOTDIR means that a file stands where a directory is needed, as in "/assets/app.js/x".
    if (err == ENOENT || err == ENOTDIR) return Lookup::kMissing;
    failure = base::Error(base::Sprintf("stat %s: %s", path, std::strerror(err)));
    return Lookup::kFailed;
  }
  return S_ISDIR(st.st_mode) ? Lookup::kDirectory : Lookup::kFile;
}

// Keeps the first character, so "/" stays the root and does not become an empty path.
std::string WithoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

// Judges the text of the paths, so the file need not exist. An empty optional means refused; an
// error means that `ui_dir` could not be made absolute.
std::expected<std::optional<std::string>, base::Error> DashboardStaticPath(
    std::string_view ui_dir, std::string_view cleaned) {
  std::string_view rest = cleaned;
  // With its slash the path would be absolute, and joining it would replace `base_dir`.
  if (rest.starts_with("/")) rest.remove_prefix(1);
  if (rest.empty() || rest.find('\\') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos) {
    return std::optional<std::string>{};
  }
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::absolute(std::string(ui_dir), ec).lexically_normal();
  if (ec) return std::unexpected(base::Error(base::Sprintf("abs %s: %s", ui_dir, ec.message())));
  const std::filesystem::path base_dir = WithoutTrailingSlash(dir.string());
  const std::filesystem::path joined = std::filesystem::path(
      WithoutTrailingSlash((base_dir / std::string(rest)).lexically_normal().string()));
  const std::filesystem::path rel = joined.lexically_relative(base_dir);
  const std::string rel_text = rel.string();
  // For "/srv/ui", "/a/../../b" joins to "/srv/b", which is "../b" from the base and is refused. A
  // name such as "..x" passes, for only a whole ".." element leads out.
  if (rel_text.empty() || rel_text == ".." || rel_text.starts_with("../") || rel.is_absolute()) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(joined.string());
}

void Server::HandleFallback(Request& req, Response& res) const {
  if (!IsAPIPath(req.path) && !ui_dir_.empty()) {
    ServeDashboard(req, res);
    return;
  }
  WriteErrorText(res, 404, "route not found");
}

void Server::ServeDashboard(Request& req, Response& res) const {
  if (req.method != "GET" && req.method != "HEAD") {
    WriteErrorText(res, 405, "method not allowed");
    return;
  }
  if (req.path.find('\0') != std::string::npos || req.path.find('\\') != std::string::npos) {
    WriteErrorText(res, 404, "dashboard asset not found");
    return;
  }
  std::string cleaned = CleanRequestPath(req.path);
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // The root has to leave here, because DashboardStaticPath refuses an empty rest.
  if (cleaned == "/") {
    ServeDashboardIndex(req, res);
    return;
  }
  auto resolved = DashboardStaticPath(ui_dir_, cleaned);
  if (!resolved) {
    logger_->Warn("dashboard static path resolution failed",
                  {{"path", cleaned}, {"error", resolved.error()}});
    WriteError(res, 500, resolved.error());
    return;
  }
  if (!resolved->has_value()) {
    WriteErrorText(res, 404, "dashboard asset not found");
    return;
  }
  const std::string& file = **resolved;
  base::Error failure("");
  switch (StatPath(file, failure)) {
    case Lookup::kFile:
      ServeFile(req, res, file);
      return;
    case Lookup::kFailed:
      logger_->Warn("dashboard static file stat failed", {{"path", file}, {"error", failure}});
      WriteError(res, 500, failure);
      return;
    case Lookup::kDirectory:
    case Lookup::kMissing:
      break;
  }
  // A dot in the last segment marks a file name: "/assets/missing.js" gets 404, while
  // "/settings/users" gets the index. Dots in earlier segments do not count.
  const std::string_view last = std::string_view(cleaned).substr(cleaned.rfind('/') + 1);
  if (last.find('.') != std::string_view::npos) {
    WriteErrorText(res, 404, "dashboard asset not found");
    return;
  }
  ServeDashboardIndex(req, res);
}

void Server::ServeDashboardIndex(Request& req, Response& res) const {
  const std::string index = (std::filesystem::path(ui_dir_) / "index.html").string();
  base::Error failure("");
  switch (StatPath(index, failure)) {
    case Lookup::kMissing:
    case Lookup::kDirectory:
      WriteErrorText(res, 404, "dashboard index not found");
      return;
    case Lookup::kFailed:
      logger_->Warn("dashboard index stat failed", {{"path", index}, {"error", failure}});
      WriteError(res, 500, failure);
      return;
    case Lookup::kFile:
      break;
  }
  // Set for the index alone, before ServeFile fills in the answer, so that a browser fetches the
  // page anew while assets carry no such header.
  res.headers.Set("Cache-Control", "no-store");
  ServeFile(req, res, index);
}

}  // namespace corvane::api
