// The API's request multiplexer. Patterns are "METHOD /path" or the bare "/":
// - `{name}` matches exactly one non-empty path segment (decoded; read with PathValue);
//   other segments match literally, and a path matches only a pattern of its own length,
//   so "/v1/x/" does not match "GET /v1/x";
// - a GET pattern also answers HEAD (the server then sends no body);
// - "/" takes every request that no other pattern matches, whatever its method: there is
//   no 405 and no automatic OPTIONS;
// - a path with empty, "." or ".." segments is answered 301 with the canonical path (the
//   query kept) and reaches no handler.
// Where several patterns match, the one with a literal at the first segment where they
// differ wins ("POST /v1/interfaces/assign" over "POST /v1/interfaces/{name}").
// Every route is of one of two classes, fixed where it is registered: a route whose handler
// may touch the store or the host is blocking (Handle); a route that answers from memory
// (HandleFromMemory) is tried first on the thread that read the request and falls back to
// its handler on a worker when its memory cannot answer (tried there once more first).
// A route whose handler does large work (its memory grows with the stored document or the
// posted body) says which kind where it is registered; the admission asks the route table.
// Filled once, then read concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_hash.h"
#include "router/api/http.h"

namespace corvane::service {
enum class LargeWork : uint8_t;  // router/service/memory/large_work.h
}  // namespace corvane::service

namespace corvane::api {

// The canonical form of a request path: rooted, lexically cleaned, its trailing slash kept.
[[nodiscard]] std::string CleanRequestPath(std::string_view path);

// Answers a request from memory and returns true, or returns false, its Response
// untouched, when its memory cannot. Never blocks.
using MemoryHandler = std::function<bool(Request&, Response&)>;

class Mux {
 public:
  // Registers a blocking route; a malformed pattern is our own fault and asserts.
  void Handle(std::string_view pattern, Handler handler);
  // The same for a route whose handler does large work of the kind `work`.
  void Handle(std::string_view pattern, service::LargeWork work, Handler handler);
  // Registers a route for every `method` request whose path begins with `prefix` and ends
  // with `suffix`, whatever lies between (more segments, empty or dot ones): it is tried
  // before every pattern and before the canonical path's redirect, and its handler cuts
  // what lies between from the path itself. Registering the same three again replaces it.
  void HandleSpan(std::string_view method, std::string_view prefix, std::string_view suffix,
                  service::LargeWork work, Handler handler);
  // Registers a route that answers from memory: a GET pattern without wildcards (asserted).
  void HandleFromMemory(std::string_view pattern, MemoryHandler from_memory, Handler handler);
  void ServeHTTP(Request& req, Response& res) const;
  // The memory handler of the route that `req` reaches when that route answers from memory
  // and the request names its path exactly (GET or HEAD, canonical, without escapes); null
  // for every other request, which then takes the blocking road.
  [[nodiscard]] const MemoryHandler* FromMemory(const Request& req) const;
  // The kind of large work of the route that `req` reaches, from the request line alone;
  // nothing for an ordinary route, a path answered with a redirect and the fallback. Never
  // blocks: the HTTP server asks on the thread that read the request.
  [[nodiscard]] std::optional<service::LargeWork> LargeWorkOf(const Request& req) const;
  // Every registered pattern ("METHOD /path", the fallback "/" left out), in the order of
  // registration; the span routes as "METHOD prefix{...}suffix".
  [[nodiscard]] std::vector<std::string> Patterns() const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
    std::optional<service::LargeWork> work;
  };
  struct Span {
    std::string method;
    std::string prefix;
    std::string suffix;
    Handler handler;
    service::LargeWork work;
  };
  [[nodiscard]] const Route* Match(const Request& req, std::vector<std::string>& segments) const;
  [[nodiscard]] const Span* MatchSpan(const Request& req) const;
  void Add(std::string_view pattern, Handler handler, std::optional<service::LargeWork> work);

  std::vector<Span> spans_;
  std::vector<Route> routes_;
  // For LargeWorkOf on the I/O thread of every request: the kind of each literal pattern by
  // path and method, and the methods that have a wildcard pattern of large work; only their
  // requests need a full match.
  base::TextMap<std::vector<std::pair<std::string, std::optional<service::LargeWork>>>> literal_;
  std::vector<std::string> wildcard_work_methods_;
  Handler fallback_;
  base::TextMap<MemoryHandler> from_memory_;  // by path
};

}  // namespace corvane::api
