#include "router/api/decode.h"

#include <optional>

#include "base/format.h"
#include "base/json/value.h"

namespace corvane::api {
namespace {

const base::Error kBodyRequired("request body is required");
const base::Error kBodyTooLarge("http: request body too large");

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// The end of the JSON value that starts at `i` (after white space), found lexically; the
// parser judges whether it is valid.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  const char first = s[i];
  if (first == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (first == '{' || first == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  if (first == '}' || first == ']' || first == ',' || first == ':') return i + 1;
  while (i < s.size() && !IsJSONSpace(s[i]) &&
         std::string_view(",:[]{}\"").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

base::Error InvalidJSON(const base::Error& cause) {
  return base::Errorf("invalid json: %w", cause);
}

// Where the body's value lies, once the limit and an empty body are dealt with.
struct BodyValue {
  size_t start = 0;  // its first byte
  size_t last = 0;   // past its last byte that is no white space
};

// The body's value; nothing when `status` is the answer already: an error, or success for
// an allowed empty body.
std::optional<BodyValue> FindBodyValue(const Request& req, Response& res, bool allow_empty,
                                       size_t max_bytes, base::Status& status) {
  if (req.body_too_large || req.body.size() > max_bytes) {
    res.close_connection = true;
    status = std::unexpected(InvalidJSON(kBodyTooLarge));
    return std::nullopt;
  }
  const std::string_view body = req.body;
  const size_t start = SkipSpace(body, 0);
  if (start == body.size()) {
    if (!allow_empty) status = std::unexpected(kBodyRequired);
    return std::nullopt;
  }
  size_t last = body.size();
  while (IsJSONSpace(body[last - 1])) --last;
  return BodyValue{start, last};
}

// What a failed decode of the whole value gives: the decoder's error, or, for a body of
// more than one value, the decode of the first and the refusal of what follows it.
base::Status AfterWholeFailed(std::string_view body, BodyValue at, const base::Error& whole,
                              const std::function<base::Status(std::string_view)>& decode_value) {
  const size_t start = at.start;
  const size_t last = at.last;
  const size_t end = ValueEnd(body, start);
  if (end == last) return std::unexpected(InvalidJSON(whole));
  if (auto decoded = decode_value(body.substr(start, end - start)); !decoded) {
    return std::unexpected(InvalidJSON(decoded.error()));
  }
  const size_t next = SkipSpace(body, end);
  if (next == body.size()) return {};
  const size_t next_end = ValueEnd(body, next);
  auto second = json::Document::Parse(body.substr(next, next_end - next));
  if (!second) return std::unexpected(InvalidJSON(second.error()));
  return std::unexpected(base::Error("request body must contain a single JSON value"));
}

}  // namespace

size_t RequestBodyLimit(const Request& req) {
  static constexpr std::string_view kWholeConfigurationPaths[] = {
      "/v1/router/config/validate", "/v1/router/config/plan", "/v1/router/config/apply",
      "/v1/router/config/restore"};
  if (req.method != "POST") return kMaxJSONBodyBytes;
  for (std::string_view path : kWholeConfigurationPaths) {
    if (req.path == path) return kMaxConfigJSONBodyBytes;
  }
  return kMaxJSONBodyBytes;
}

base::Status DecodeJSONWith(const Request& req, Response& res, bool allow_empty,
                            const std::function<base::Status(std::string_view)>& decode_value,
                            size_t max_bytes) {
  base::Status status;
  const std::optional<BodyValue> at = FindBodyValue(req, res, allow_empty, max_bytes, status);
  if (!at) return status;
  const std::string_view body = req.body;
  // A body is nearly always one value: decoded whole, it needs no walk to find where the
  // value ends, which would read every byte of a configuration of megabytes once more.
  auto whole = decode_value(body.substr(at->start, at->last - at->start));
  if (whole) return {};
  return AfterWholeFailed(body, *at, whole.error(), decode_value);
}

base::Status DecodeParsedJSON(
    Request& req, Response& res, bool allow_empty,
    const std::function<base::Status(const json::Document&)>& decode_document, size_t max_bytes) {
  base::Status status;
  const std::optional<BodyValue> at = FindBodyValue(req, res, allow_empty, max_bytes, status);
  if (!at) return status;
  const std::string_view body = req.body;
  // The bytes of the body's storage past `end` that the parser may read.
  auto spare = [&req](size_t end) { return req.body.capacity() - end; };
  auto whole = json::Document::Parse(body.substr(at->start, at->last - at->start), spare(at->last));
  if (whole) {
    // The document holds its own copies of the strings: the text is dead.
    std::string().swap(req.body);
    auto decoded = decode_document(*whole);
    if (!decoded) return std::unexpected(InvalidJSON(decoded.error()));
    return {};
  }
  // A whole value that parses is the only value, so only a malformed body gets here.
  return AfterWholeFailed(body, *at, whole.error(), [&](std::string_view text) -> base::Status {
    auto doc = json::Document::Parse(text, spare(text.data() + text.size() - body.data()));
    if (!doc) return std::unexpected(doc.error());
    return decode_document(*doc);
  });
}

}  // namespace corvane::api
