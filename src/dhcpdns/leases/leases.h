// DHCP leases from dnsmasq's lease files: a parser of the file text that warns about every
// line it cannot use, a reader of one file and a reader of several. The files are untrusted
// input: sizes, lines, leases and warnings are bounded. Readers only read; writing the files
// is dnsmasq's, choosing their paths the renderer's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::leases {

inline constexpr int64_t kMaxFileBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxLineBytes = 4096;  // including the line end
inline constexpr size_t kMaxLeases = 4096;     // per file
inline constexpr size_t kMaxWarnings = 128;    // per file
inline constexpr size_t kMaxHostnameRunes = 128;
inline constexpr size_t kMaxClientIDRunes = 256;

struct Lease {
  std::optional<base::Time> expires_at;  // UTC, whole seconds; absent when infinite
  std::string mac;                       // lower-case hex pairs joined by ':'
  std::string ip;                        // canonical text
  std::string hostname;
  std::string client_id;
  bool active = false;  // infinite, or ends after the current second

  bool operator==(const Lease&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("expires_at", &Lease::expires_at, json::kOmitEmpty),
                      F("mac", &Lease::mac),
                      F("ip", &Lease::ip),
                      F("hostname", &Lease::hostname, json::kOmitEmpty),
                      F("client_id", &Lease::client_id, json::kOmitEmpty),
                      F("active", &Lease::active)};
  }
};

// A skipped line, or the line at which reading stopped; `line` counts from 1 in its file.
struct Warning {
  int64_t line = 0;
  std::string message;

  bool operator==(const Warning&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("line", &Warning::line), F("message", &Warning::message)};
  }
};

struct ListResult {
  std::vector<Lease> leases;
  std::vector<Warning> warnings;

  bool operator==(const ListResult&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("leases", &ListResult::leases),
                      F("warnings", &ListResult::warnings, json::kOmitEmpty)};
  }
};

// Parses one lease file's text. An unusable line is a warning and reading goes on; after
// 4096 leases the warning "lease entry limit 4096 reached" ends the parse; warnings past
// 128 are dropped. A line of more than 4096 bytes with its line end fails the whole text
// with "scan dnsmasq lease file: %w" and nothing else.
[[nodiscard]] std::expected<ListResult, base::Error> ParseWithDiagnostics(std::string_view text,
                                                                          base::Time now);

class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual std::expected<std::vector<Lease>, base::Error> List(
      const base::Context& ctx) const = 0;
};

class DiagnosticReader {
 public:
  virtual ~DiagnosticReader() = default;
  [[nodiscard]] virtual std::expected<ListResult, base::Error> ListWithDiagnostics(
      const base::Context& ctx) const = 0;
};

// Reads one lease file. An empty path or a missing file gives no leases and no error; a
// symbolic link, anything but a regular file and a file over 4 MiB are refused. The clock
// is borrowed and must outlive the reader; without one the system clock is used. A plain
// value: copy it freely and call it from any number of threads.
class FileReader final : public Reader, public DiagnosticReader {
 public:
  explicit FileReader(std::string path, const base::Clock* clock = nullptr)
      : path_(std::move(path)), clock_(clock) {}

  [[nodiscard]] std::expected<std::vector<Lease>, base::Error> List(
      const base::Context& ctx) const override;
  [[nodiscard]] std::expected<ListResult, base::Error> ListWithDiagnostics(
      const base::Context& ctx) const override;

 private:
  std::string path_;
  const base::Clock* clock_;
};

// Reads the files of `paths` (in order) and then those matching `glob` (in byte order),
// each lexically cleaned path once. The first failing file fails the whole call; leases
// and warnings come file after file, each warning with its line in its own file. A
// malformed pattern gives "list dnsmasq lease files: %w". Copyable and thread-safe like
// FileReader.
class MultiFileReader final : public Reader, public DiagnosticReader {
 public:
  MultiFileReader(std::vector<std::string> paths, std::string glob,
                  const base::Clock* clock = nullptr)
      : paths_(std::move(paths)), glob_(std::move(glob)), clock_(clock) {}

  [[nodiscard]] std::expected<std::vector<Lease>, base::Error> List(
      const base::Context& ctx) const override;
  [[nodiscard]] std::expected<ListResult, base::Error> ListWithDiagnostics(
      const base::Context& ctx) const override;

 private:
  std::vector<std::string> paths_;
  std::string glob_;
  const base::Clock* clock_;
};

}  // namespace corvane::leases
