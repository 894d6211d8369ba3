/*
 * Answers are built here by filling a Response with a status, headers and a JSON body. The body
 * lives either in one string or in a list of shared pieces, and each writer sets both so that
 * nothing of an earlier answer remains. Errors first pass through a table that may replace the
 * handler's status, then through a cleaning step that folds, masks and shortens their text, and
 * leave by the same JSON writer as other answers.
 */
#include "router/api/response.h"

#include <re2/re2.h>

#include <array>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "host/memory/budget.h"
#include "host/storage/room.h"
#include "router/service/errors.h"

namespace corvane::api {
namespace {

// A key word, a ':' or '=', then a quoted value or a run up to white space, ',' or ';'.
const re2::RE2& SecretAssignment() {
  // Compiled once, on first use, and shared by later calls. Group 1 is the key word, which the
  // replacement keeps: "token: abc, retry" becomes "token=[redacted], retry".
  static const re2::RE2 pattern(
      R"re((?i)\b(password|passwd|secret|token|api[_-]?key|private[_-]?key|preshared[_-]?key|cookie|credentials?)\b\s*[:=]\s*(?:"[^"]*"|'[^']*'|[^\s,;]+))re");
  return pattern;
}

}  // namespace

void SetSecurityHeaders(Response& res) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFields = {{
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  }};
  // Most answers begin with them: where no field is set yet, none is to be replaced.
  const bool fresh = res.headers.Fields().empty();
  // `fresh` was taken before the loop and stays true while fields are added. That holds because
  // the five names differ, so none is added twice.
  for (const auto& [name, value] : kFields) {
    if (fresh) {
      res.headers.Add(name, value);
    } else {
      res.headers.Set(name, value);
    }
  }
}

void SetJSONHeaders(Response& res) {
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("Pragma", "no-cache");
}

void WriteJSONText(Response& res, int status, std::string_view json) {
  SetJSONHeaders(res);
  res.status = status;
  // Pieces left by an earlier writer would otherwise remain beside the new body.
  res.shared_body.clear();
  // The extra byte is for the newline, so appending it does not reallocate.
  res.body.reserve(json.size() + 1);
  res.body.assign(json);
  res.body += '\n';
}

void WriteOK(Response& res) { WriteJSONText(res, 200, R"({"ok":true})"); }

void WriteOwnedJSONText(Response& res, int status, std::string json) {
  SetJSONHeaders(res);
  res.status = status;
  res.shared_body.clear();
  res.body = std::move(json);
  res.body += '\n';
}

void WriteJSONWritten(Response& res, int status, json::Writer& w) {
  if (w.HasPieces()) {
    WriteJSONPieces(res, status, w.TakePieces());
  } else {
    WriteJSONText(res, status, w.Take());
  }
}

void WriteJSONPieces(Response& res, int status, std::vector<json::Piece> pieces) {
  SetJSONHeaders(res);
  res.status = status;
  res.shared_body = std::move(pieces);
  // The text stays in the pieces; the body holds just the newline that the other writers append.
  res.body.assign(1, '\n');
}

std::string SanitizedAPIErrorMessage(const std::optional<base::Error>& err) {
  if (!err || base::TrimSpace(err->Text()).empty()) return "request failed";
  std::string text = err->Text();
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  std::string line;
  // Splitting at white space and joining with single spaces collapses runs and drops blanks at
  // both ends.
  for (std::string_view piece : base::Fields(text)) {
    if (!line.empty()) line += ' ';
    line += piece;
  }
  // Masking must precede the cut below. Were a quoted value to lose its closing quote first, the
  // pattern would stop at its first space and leave the rest readable.
  re2::RE2::GlobalReplace(&line, SecretAssignment(), R"(\1=[redacted])");
  if (base::CountRunes(line) > 1024) line = base::TruncateRunes(line, 1024);
  return line;
}

void WriteErrorText(Response& res, int status, std::string_view text) {
  WriteError(res, status, base::Error(std::string(text)));
}

ErrorAnswer ErrorAnswerOf(const base::Error& err, int status) {
  static const struct {
    const base::Error& sentinel;
    ErrorAnswer answer;
  } kAnswers[] = {
      {storage::kNoRoom, {.status = 507, .error_alone = true, .retry_after = ""}},
      // Trying again helps unless the work could not fit even with nothing else in memory.
      {memory::kDoesNotFit, {.status = 503, .error_alone = true, .retry_after = "10"}},
      {memory::kNeverFits, {.status = 503, .error_alone = true, .retry_after = ""}},
      {service::kErrSnapshotUnreadable, {.status = 500, .error_alone = false, .retry_after = ""}},
  };
  // The first matching entry wins, and its status replaces the one the handler passed.
  for (const auto& entry : kAnswers) {
    if (base::Is(err, entry.sentinel)) return entry.answer;
  }
  return {.status = status, .error_alone = false, .retry_after = ""};
}

int ErrorStatus(const base::Error& err, int status) { return ErrorAnswerOf(err, status).status; }

void WriteError(Response& res, int status, const base::Error& err) {
  const ErrorAnswer answer = ErrorAnswerOf(err, status);
  status = answer.status;
  // The JSON writer called at the end sets other header names, so this one survives it.
  if (!answer.retry_after.empty()) res.headers.Set("Retry-After", answer.retry_after);
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(SanitizedAPIErrorMessage(err));
  w.EndObject();
  WriteJSONText(res, status, w.Take());
}

}  // namespace corvane::api
