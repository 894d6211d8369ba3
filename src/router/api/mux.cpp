/*
 * Registers handlers under patterns and picks the one that answers a request. Add splits each
 * pattern into segments for Match and also fills two small tables, literal paths and methods with
 * wildcard work, from which LargeWorkOf can often answer without a scan of the routes. ServeHTTP
 * tries the spans, then the canonical redirect, then Match, then the fallback, and last a plain
 * 404; LargeWorkOf respects the same precedence, so a change to one needs the same change in the
 * other. Registration takes no lock, so it must be finished before requests are served
 * concurrently.
 */
#include "router/api/mux.h"

#include <algorithm>
#include <cassert>

#include "base/netaddr/url.h"
#include "base/text.h"

namespace corvane::api {
namespace {

// Only one leading slash goes, and a trailing one leaves an empty last segment: "/v1/x/" gives
// "v1", "x" and "", which is why it cannot match a pattern of two segments.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  if (path.starts_with("/")) path.remove_prefix(1);
  return base::Split(path, '/');
}

// Escapes in a request path were checked when the target was parsed.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, otherwise the percent sign is copied as it stands.
    // "%2F" becomes 2 * 16 + 15 = 47, a slash.
    if (s[i] == '%' && i + 2 < s.size() && base::IsAsciiHex(s[i + 1]) &&
        base::IsAsciiHex(s[i + 2])) {
      out.push_back(static_cast<char>(base::HexValue(s[i + 1]) * 16 + base::HexValue(s[i + 2])));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Lexical cleaning of a rooted path: no empty, "." or ".." elements, no trailing slash.
std::string CleanRooted(std::string_view path) {
  // These are views into `path`, which must stay alive until `out` is built.
  std::vector<std::string_view> kept;
  for (std::string_view part : base::Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../.." ends up as "/".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (std::string_view part : kept) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.starts_with("/") ? std::string(path) : std::string("/").append(path);
  std::string clean = CleanRooted(rooted);
  // CleanRooted drops the trailing slash, yet "/v1/x/" and "/v1/x" are different paths to Match,
  // so it is put back. The root already is a slash and must not become "//".
  if (rooted.ends_with("/") && clean != "/") clean += '/';
  return clean;
}

void Mux::Handle(std::string_view pattern, Handler handler) {
  Add(pattern, std::move(handler), std::nullopt);
}

void Mux::Handle(std::string_view pattern, service::LargeWork work, Handler handler) {
  // Add keeps no kind of work for the fallback, so one given here would be lost.
  assert(pattern != "/");
  Add(pattern, std::move(handler), work);
}

void Mux::HandleSpan(std::string_view method, std::string_view prefix, std::string_view suffix,
                     service::LargeWork work, Handler handler) {
  for (Span& span : spans_) {
    if (span.method == method && span.prefix == prefix && span.suffix == suffix) {
      // Replaced in place, the span keeps its position, which matters because MatchSpan takes the
      // first that fits.
      span.handler = std::move(handler);
      span.work = work;
      return;
    }
  }
  spans_.push_back(
      {std::string(method), std::string(prefix), std::string(suffix), std::move(handler), work});
}

void Mux::Add(std::string_view pattern, Handler handler, std::optional<service::LargeWork> work) {
  if (pattern == "/") {
    fallback_ = std::move(handler);
    return;
  }
  const size_t blank = pattern.find(' ');
  assert(blank != std::string_view::npos);
  Route route;
  route.method = std::string(pattern.substr(0, blank));
  for (std::string_view seg : SplitSegments(pattern.substr(blank + 1))) {
    // A name needs at least one character: "{name}" is a wildcard called "name", while "{}" is a
    // literal segment.
    const bool wildcard = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    route.segments.push_back(
        {std::string(wildcard ? seg.substr(1, seg.size() - 2) : seg), wildcard});
  }
  route.handler = std::move(handler);
  route.work = work;
  const bool literal = std::none_of(route.segments.begin(), route.segments.end(),
                                    [](const Segment& s) { return s.wildcard; });
  if (literal) {
    // Recorded even when `work` is empty, so that LargeWorkOf can tell an ordinary literal route
    // at once. The method is still needed here and below, so the route is moved into the table
    // last.
    literal_[std::string(pattern.substr(blank + 1))].emplace_back(route.method, work);
  } else if (work && std::find(wildcard_work_methods_.begin(), wildcard_work_methods_.end(),
                               route.method) == wildcard_work_methods_.end()) {
    wildcard_work_methods_.push_back(route.method);
  }
  routes_.push_back(std::move(route));
}

void Mux::HandleFromMemory(std::string_view pattern, MemoryHandler from_memory, Handler handler) {
  // A literal GET path is the most specific pattern for its own path, so a request for
  // exactly that path reaches this route and no other.
  assert(pattern.starts_with("GET /") && pattern.find('{') == std::string_view::npos);
  // Dropping the four characters of "GET " leaves the path as the key. The handler is copied here
  // because the wrapper below takes the original by move.
  from_memory_.emplace(std::string(pattern.substr(4)), from_memory);
  // On a worker the memory is tried again: the requests that missed it together, when its
  // answer had aged, find it there once the first of them has read the store.
  Handle(pattern, [from_memory = std::move(from_memory), handler = std::move(handler)](
                      Request& req, Response& res) {
    if (!from_memory(req, res)) handler(req, res);
  });
}

const MemoryHandler* Mux::FromMemory(const Request& req) const {
  if (req.method != "GET" && req.method != "HEAD") return nullptr;
  // A raw path that differs from the decoded one holds escapes; such a request takes the ordinary
  // road, where Match decodes it.
  if (!req.raw_path.empty() && req.raw_path != req.path) return nullptr;
  auto it = from_memory_.find(req.path);
  return it == from_memory_.end() ? nullptr : &it->second;
}

// The first registered span that fits wins. The method must be equal, so unlike in Match a GET
// span does not answer HEAD.
const Mux::Span* Mux::MatchSpan(const Request& req) const {
  for (const Span& span : spans_) {
    if (req.method == span.method && req.path.starts_with(span.prefix) &&
        req.path.ends_with(span.suffix)) {
      return &span;
    }
  }
  return nullptr;
}

std::optional<service::LargeWork> Mux::LargeWorkOf(const Request& req) const {
  if (const Span* span = MatchSpan(req)) return span->work;
  // A literal pattern is the most specific one for its own path: an exact, unescaped path
  // that one names is answered without a match of the whole table.
  const bool head = req.method == "HEAD";
  const bool plain = req.raw_path.empty() || req.raw_path == req.path;
  if (plain) {
    if (auto it = literal_.find(req.path); it != literal_.end()) {
      // Two passes, so that for HEAD a route registered for HEAD itself is preferred to the GET
      // one whatever their order. When neither pass finds the method, a wildcard pattern may still
      // take the path, and the search goes on.
      for (const auto& [method, work] : it->second) {
        if (method == req.method) return work;
      }
      for (const auto& [method, work] : it->second) {
        if (head && method == "GET") return work;
      }
    }
  }
  auto carries = [this](std::string_view method) {
    return std::find(wildcard_work_methods_.begin(), wildcard_work_methods_.end(), method) !=
           wildcard_work_methods_.end();
  };
  // An escaped path may still name a literal pattern: only a plain one is known here.
  if (plain && !carries(req.method) && !(head && carries("GET"))) return std::nullopt;
  // The same test as in ServeHTTP: a path about to be redirected reaches no handler and so does no
  // large work.
  if (req.method != "CONNECT" && req.path != "*" && CleanRequestPath(req.path) != req.path) {
    return std::nullopt;
  }
  std::vector<std::string> segments;
  const Route* route = Match(req, segments);
  return route != nullptr ? route->work : std::nullopt;
}

// Spans are listed ahead of all other patterns, even those registered before them.
std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const Span& span : spans_)
    out.push_back(span.method + " " + span.prefix + "{...}" + span.suffix);
  for (const Route& route : routes_) {
    std::string pattern = route.method + " ";
    for (const Segment& s : route.segments) {
      pattern += '/';
      pattern += s.wildcard ? "{" + s.text + "}" : s.text;
    }
    out.push_back(std::move(pattern));
  }
  return out;
}

// Appends the decoded segments to `segments`, which must come in empty, and returns the best route
// or null. The raw path is split before it is decoded, so an escaped slash stays inside its
// segment: "/v1/interfaces/a%2Fb" has three segments, the last "a/b".
const Mux::Route* Mux::Match(const Request& req, std::vector<std::string>& segments) const {
  std::string_view raw = req.raw_path.empty() ? std::string_view(req.path) : req.raw_path;
  for (std::string_view seg : SplitSegments(raw)) segments.push_back(PercentDecode(seg));
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (route.method != req.method && !(route.method == "GET" && req.method == "HEAD")) continue;
    // Equal lengths let the loops below index the request's segments and both routes' segments
    // with one `i`.
    if (route.segments.size() != segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; ok && i < segments.size(); ++i) {
      const Segment& s = route.segments[i];
      ok = s.wildcard ? !segments[i].empty() : s.text == segments[i];
    }
    if (!ok) continue;
    if (best == nullptr) {
      best = &route;
      continue;
    }
    // The more specific of the two: a literal where the other has a wildcard, first from
    // the left; an exact method over GET answering HEAD.
    for (size_t i = 0; i < segments.size(); ++i) {
      if (best->segments[i].wildcard != route.segments[i].wildcard) {
        // For "/a/b/c", "/a/b/{y}" beats "/a/{x}/c": they first differ at the second segment,
        // where the former is literal. Later segments no longer count. Two equal patterns leave
        // `best` as it was, so the one registered first stays.
        if (best->segments[i].wildcard) best = &route;
        break;
      }
    }
    if (route.method == req.method && best->method != req.method) best = &route;
  }
  return best;
}

void Mux::ServeHTTP(Request& req, Response& res) const {
  if (const Span* span = MatchSpan(req)) {
    span->handler(req, res);
    return;
  }
  if (req.method != "CONNECT" && req.path != "*") {
    const std::string clean = CleanRequestPath(req.path);
    if (clean != req.path) {
      netaddr::URL target;
      target.path = clean;
      target.raw_query = req.raw_query;
      const std::string location = target.String();
      res.status = 301;
      res.headers.Set("Location", location);
      if (req.method == "GET" || req.method == "HEAD") {
        res.headers.Set("Content-Type", "text/html; charset=utf-8");
        res.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
      }
      return;
    }
  }
  std::vector<std::string> segments;
  if (const Route* route = Match(req, segments)) {
    // Match has filled `segments` with as many entries as the route has, so each wildcard's name
    // is paired with the decoded value at its own position, from left to right.
    req.path_params.clear();
    for (size_t i = 0; i < segments.size(); ++i) {
      if (route->segments[i].wildcard)
        req.path_params.emplace_back(route->segments[i].text, segments[i]);
    }
    route->handler(req, res);
    return;
  }
  if (fallback_) {
    fallback_(req, res);
    return;
  }
  res.status = 404;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = "404 page not found\n";
}

}  // namespace corvane::api
