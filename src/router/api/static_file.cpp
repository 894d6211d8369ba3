/*
 * Answers a request with one file from disk, read whole into memory before any part of it is sent.
 * ServeFile drives the rest in a fixed order: redirect, open and read, the 304 check, the content
 * type, then the range, and each stage may end the answer early. The helpers only parse and
 * decide, while ServeFile alone writes to the response. Both date checks compare whole seconds,
 * the precision of an HTTP date.
 */
#include "router/api/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "router/api/detail/http_date.h"
#include "router/api/response.h"

namespace corvane::api {
namespace {

struct FileRange {
  size_t start = 0;
  size_t length = 0;
};

// Keys are lower case with their dot, because the lookup lowers the extension and compares it
// whole; the order of entries doesn't matter.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
}};

// A small content sniffer for files without a known extension.
std::string SniffContentType(std::string_view data) {
  // Only the first 512 bytes are judged. `trimmed` is a view into `head`, so `head` must stay
  // alive beside it.
  std::string head = base::AsciiLower(data.substr(0, 512));
  std::string_view trimmed = base::TrimSpace(head);
  if (trimmed.starts_with("<!doctype html") || trimmed.starts_with("<html")) {
    return "text/html; charset=utf-8";
  }
  // Must come before the control byte loop, since the PNG signature itself contains 0x1a and would
  // be taken for plain binary.
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  for (unsigned char c : data.substr(0, 512)) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f')
      return "application/octet-stream";
  }
  if (!base::IsValidUtf8(data.substr(0, 512))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n"; nothing when the header asks for
// several (the whole file is sent then). An unsatisfiable or malformed range is an error.
std::expected<std::optional<FileRange>, std::string> ParseRange(std::string_view header,
                                                                size_t size) {
  // The three outcomes steer ServeFile: an empty optional sends the whole file, a range gives 206,
  // and an error gives 416.
  if (header.empty()) return std::optional<FileRange>{};
  if (!header.starts_with("bytes=")) return std::unexpected("invalid range");
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::optional<FileRange>{};
  spec = base::TrimSpace(spec);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::unexpected("invalid range");
  std::string_view first = base::TrimSpace(spec.substr(0, dash));
  std::string_view last = base::TrimSpace(spec.substr(dash + 1));
  // A sign is refused before parsing, so "bytes=--5", whose last part is "-5", is invalid.
  auto number = [](std::string_view t) -> std::optional<size_t> {
    if (t.empty() || t.front() == '-' || t.front() == '+') return std::nullopt;
    auto v = base::ParseInt(t);
    if (!v || *v < 0) return std::nullopt;
    return static_cast<size_t>(*v);
  };
  FileRange r;
  if (first.empty()) {
    auto n = number(last);
    if (!n) return std::unexpected("invalid range");
    if (*n == 0) return std::unexpected("invalid range: failed to overlap");
    // A suffix longer than the file is cut to all of it: with size 1000, "bytes=-300" starts at
    // 700, and "bytes=-5000" starts at 0 with length 1000.
    r.length = std::min(*n, size);
    r.start = size - r.length;
    return std::optional<FileRange>(r);
  }
  auto s = number(first);
  if (!s) return std::unexpected("invalid range");
  // Also guarantees that `size` is at least 1 below, so `size - 1` cannot wrap.
  if (*s >= size) return std::unexpected("invalid range: failed to overlap");
  r.start = *s;
  if (last.empty()) {
    r.length = size - r.start;
  } else {
    auto e = number(last);
    if (!e || *e < r.start) return std::unexpected("invalid range");
    // The end is inclusive and clamped to the last byte: "bytes=900-5000" of 1000 bytes gives 999
    // - 900 + 1 = 100.
    r.length = std::min(*e, size - 1) - r.start + 1;
  }
  return std::optional<FileRange>(r);
}

// Reads at most `size` bytes, looping because read may return fewer than asked. If the file ends
// sooner, the result is shortened to what was read. The descriptor stays the caller's to close.
std::expected<std::string, base::Error> ReadWhole(int fd, size_t size) {
  std::string data(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error(std::strerror(errno)));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return data;
}

// Whether the file changed since If-Modified-Since (true when the header is absent).
bool ModifiedSince(const Request& req, base::Time mtime) {
  if (req.method != "GET" && req.method != "HEAD") return true;
  // If-None-Match takes precedence over the date, so its presence turns the 304 off here.
  if (req.headers.Has("If-None-Match")) return true;
  auto since = detail::ParseHTTPDate(req.headers.Get("If-Modified-Since"));
  if (!since) return true;
  // The fraction is dropped first: a file changed at 10.7 s is announced as 10 s, and would
  // otherwise look newer than the date the client sends back.
  return mtime.Truncate(std::chrono::seconds(1)).After(*since);
}

// Whether a Range header applies, under If-Range.
bool RangeApplies(const Request& req, base::Time mtime) {
  std::string_view if_range = req.headers.Get("If-Range");
  if (if_range.empty()) return true;
  auto when = detail::ParseHTTPDate(if_range);
  // Needs the exact same second, not merely an older file. An If-Range value that is no date, such
  // as an entity tag, doesn't match, and the whole file is sent.
  return when && mtime.Truncate(std::chrono::seconds(1)).Equal(*when);
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string ext = base::AsciiLower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return {};
}

void ServeFile(const Request& req, Response& res, const std::string& path) {
  if (req.path.ends_with("/index.html")) {
    std::string location = "./";
    // The query survives the redirect: "/docs/index.html?x=1" leads to "./?x=1".
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    res.status = 301;
    res.headers.Set("Location", location);
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, as later calls may overwrite errno.
    const int err = errno;
    WriteError(res, err == ENOENT ? 404 : 500, base::Error(std::strerror(err)));
    return;
  }
  struct stat st {};
  // The starting error stands when fstat fails or the path is a directory or other special file;
  // otherwise the read's outcome replaces it. The descriptor is closed before either is examined.
  std::expected<std::string, base::Error> data = std::unexpected(base::Error("not a regular file"));
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    data = ReadWhole(fd, static_cast<size_t>(st.st_size));
  ::close(fd);
  if (!data) {
    WriteError(res, 500, data.error());
    return;
  }
  const base::Time mtime = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  res.headers.Set("Last-Modified", detail::FormatHTTPDate(mtime));
  if (!ModifiedSince(req, mtime)) {
    res.headers.Del("Content-Type");
    res.status = 304;
    return;
  }
  std::string type = ContentTypeByExtension(path);
  if (type.empty()) type = SniffContentType(*data);
  res.headers.Set("Content-Type", type);
  res.headers.Set("Accept-Ranges", "bytes");
  // The count of bytes actually read, not st_size, so ranges can't reach past the data held.
  const size_t size = data->size();
  auto range = RangeApplies(req, mtime) ? ParseRange(req.headers.Get("Range"), size)
                                        : std::optional<FileRange>{};
  if (!range) {
    res.headers.Set("Content-Range", base::Sprintf("bytes */%d", size));
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.status = 416;
    res.body = range.error() + "\n";
    return;
  }
  if (*range) {
    const FileRange& r = **range;
    res.status = 206;
    // The header names the last byte inclusively: start 900 and length 100 of 1000 give "bytes
    // 900-999/1000".
    res.headers.Set("Content-Range",
                    base::Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
    res.body = data->substr(r.start, r.length);
    return;
  }
  res.status = 200;
  res.body = std::move(*data);
}

}  // namespace corvane::api
