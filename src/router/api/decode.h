// Reading a JSON request body into a record: at most 1,048,576 bytes (64 MiB for the
// whole-configuration bodies), exactly one JSON value, keys the record does not declare refused.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"
#include "router/api/http.h"

namespace corvane::api {

inline constexpr size_t kMaxJSONBodyBytes = size_t{1} << 20;
// The bodies that carry a whole configuration (validate, plan, apply, restore): a stored
// configuration filled by the refreshers outgrows 1 MiB, and what a client read or an export
// the daemon wrote must still be accepted back.
inline constexpr size_t kMaxConfigJSONBodyBytes = size_t{64} << 20;

// The most body bytes the HTTP server reads for `req`, judged on its method and path as
// received: kMaxConfigJSONBodyBytes for a POST to validate, plan, apply or restore, else
// kMaxJSONBodyBytes. A body past kMaxJSONBodyBytes is read only for a caller the gate
// admits (Server::AdmitBody).
[[nodiscard]] size_t RequestBodyLimit(const Request& req);

// Decodes the body with `decode_value`, which gets the text of the first JSON value; it is
// first given the whole body less its outer white space, and so must leave everything as it
// was when it fails (a body of two values fails there, and is then cut at the first).
// Errors: "request body is required" (no body, or only white space, unless `allow_empty`),
// "invalid json: %w" (the decoder's text, "http: request body too large" over the limit, or
// the syntax error of data after the first value), "request body must contain a single JSON
// value". Over the limit the answer also closes the connection.
[[nodiscard]] base::Status DecodeJSONWith(
    const Request& req, Response& res, bool allow_empty,
    const std::function<base::Status(std::string_view)>& decode_value,
    size_t max_bytes = kMaxJSONBodyBytes);

// DecodeJSONWith for the bodies of megabytes, with the same errors: the body is parsed where
// it lies (the server's reader leaves room for the parser's padding past it), its text is
// released as soon as it is parsed, and `decode_document` turns the parsed document into a
// record, so that neither the text nor a copy of it is held beside the decoded record.
[[nodiscard]] base::Status DecodeParsedJSON(
    Request& req, Response& res, bool allow_empty,
    const std::function<base::Status(const json::Document&)>& decode_document, size_t max_bytes);

// DecodeJSON for a record of megabytes through DecodeParsedJSON; the body is gone once
// it has parsed.
template <typename T>
[[nodiscard]] base::Status DecodeLargeJSON(Request& req, Response& res, T& dest, bool allow_empty,
                                           size_t max_bytes) {
  return DecodeParsedJSON(
      req, res, allow_empty,
      [&dest](const json::Document& doc) -> base::Status {
        auto decoded = json::Decode<T>(doc, json::Mode::kStrict);
        if (!decoded) return std::unexpected(decoded.error());
        dest = std::move(*decoded);
        return {};
      },
      max_bytes);
}

// DecodeJSONWith for a record with a JSON field list, decoded strictly. On success `dest`
// holds the decoded value, or stays untouched for an allowed empty body.
template <typename T>
[[nodiscard]] base::Status DecodeJSON(const Request& req, Response& res, T& dest, bool allow_empty,
                                      size_t max_bytes = kMaxJSONBodyBytes) {
  return DecodeJSONWith(
      req, res, allow_empty,
      [&dest](std::string_view text) -> base::Status {
        auto decoded = json::Decode<T>(text, json::Mode::kStrict);
        if (!decoded) return std::unexpected(decoded.error());
        dest = std::move(*decoded);
        return {};
      },
      max_bytes);
}

}  // namespace corvane::api
