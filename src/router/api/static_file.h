// Serving one file the way browsers expect of static assets: content type from the name's
// extension (sniffed when unknown), Last-Modified with If-Modified-Since (304), a single
// byte range with If-Range (206, 416), HEAD without a body, and a 301 to "./" for a request
// whose path ends in "/index.html". Error answers are the API's JSON errors.
#pragma once

#include <string>
#include <string_view>

#include "router/api/http.h"

namespace corvane::api {

// The type of a file name by its extension ("text/html; charset=utf-8"), or "".
[[nodiscard]] std::string ContentTypeByExtension(std::string_view name);

// Answers `req` with the regular file at `path`.
void ServeFile(const Request& req, Response& res, const std::string& path);

}  // namespace corvane::api
