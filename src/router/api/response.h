// How every API answer is written: the security headers the gate sets on all of them, JSON
// answers (compact, '<' '>' '&' escaped, one newline, never cached) and error answers
// {"error": text} or {"error": text, "result": ...} with the text cleaned by
// SanitizedAPIErrorMessage.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"
#include "router/api/http.h"

namespace corvane::api {

// X-Content-Type-Options, X-Frame-Options, Content-Security-Policy, Referrer-Policy and
// Cross-Origin-Resource-Policy.
void SetSecurityHeaders(Response& res);

// Content-Type "application/json", Cache-Control "no-store", Pragma "no-cache".
void SetJSONHeaders(Response& res);

// A JSON answer whose compact text is `json` (a newline is added).
void WriteJSONText(Response& res, int status, std::string_view json);
void WriteOwnedJSONText(Response& res, int status, std::string json);
// 200 with {"ok":true}.
void WriteOK(Response& res);
// A temporary text is taken over without a copy: an answer can run to tens of megabytes.
template <typename S>
requires std::same_as<S, std::string>
void WriteJSONText(Response& res, int status, S&& json) {
  WriteOwnedJSONText(res, status, std::move(json));
}

// The JSON text in pieces (json::Writer::TakePieces), sent as they are; a quoted piece is
// escaped as it is sent.
void WriteJSONPieces(Response& res, int status, std::vector<json::Piece> pieces);

template <typename T>
void WriteJSON(Response& res, int status, const T& value) {
  WriteJSONText(res, status, json::Encode(value));
}

// The JSON text `w` has written (compact), in pieces when it holds any; `w` starts afresh.
void WriteJSONWritten(Response& res, int status, json::Writer& w);

// The same text as WriteJSON, for a value that holds long texts (a plan's dnsmasq text,
// once or twice): sent in pieces that hold them as they are, escaped as they are sent
// (json::Writer::ShareLongStrings).
template <typename T>
void WriteJSONSharingLongStrings(Response& res, int status, const T& value) {
  json::Writer w;
  w.ShareLongStrings();
  json::EncodeTo(w, value);
  WriteJSONWritten(res, status, w);
}

// One line, secret-looking assignments masked ("password=[redacted]"), at most 1024 code
// points; "request failed" for an empty text.
[[nodiscard]] std::string SanitizedAPIErrorMessage(const std::optional<base::Error>& err);

// How an error is answered: as its handler says (`status`, with the result beside the
// error where the handler has one), unless the error says the same whoever meets it. A
// write that found no room, or a change refused for want of it (storage::kNoRoom), is 507
// Insufficient Storage; work the memory budget turned away (memory::kDoesNotFit,
// kNeverFits) is 503, with Retry-After when trying again may help; a snapshot the store
// cannot give back (service::kErrSnapshotUnreadable) is the server's fault, 500. A refusal
// for want of room or memory is answered with its error alone, whose text holds the
// figures, never with the result the operation would have carried: that is the whole
// document and its plan, megabytes the client did not ask for.
struct ErrorAnswer {
  int status = 0;
  bool error_alone = false;
  std::string_view retry_after;  // "" for none
};
[[nodiscard]] ErrorAnswer ErrorAnswerOf(const base::Error& err, int status);
// ErrorAnswerOf(err, status).status.
[[nodiscard]] int ErrorStatus(const base::Error& err, int status);

// {"error": text} with ErrorAnswerOf(err, status)'s status and headers.
void WriteError(Response& res, int status, const base::Error& err);
// The same with a fixed text.
void WriteErrorText(Response& res, int status, std::string_view text);

// {"key": value}, compact.
template <typename T>
void WriteSingleKeyJSON(Response& res, int status, std::string_view key, const T& value) {
  json::Writer w;
  w.BeginObject();
  w.Key(key);
  json::EncodeTo(w, value);
  w.EndObject();
  WriteJSONText(res, status, w.Take());
}

// {"error": text, "result": result} with ErrorAnswerOf(err, status)'s status and headers;
// {"error": text} alone where that says so.
template <typename T>
void WriteResultError(Response& res, int status, const base::Error& err, const T& result) {
  if (ErrorAnswerOf(err, status).error_alone) {
    WriteError(res, status, err);
    return;
  }
  status = ErrorStatus(err, status);
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(SanitizedAPIErrorMessage(err));
  w.Key("result");
  json::EncodeTo(w, result);
  w.EndObject();
  WriteJSONText(res, status, w.Take());
}

}  // namespace corvane::api
