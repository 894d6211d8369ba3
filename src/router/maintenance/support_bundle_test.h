// Shared by the support bundle's tests: the archive read back member by member, and a
// command runner whose answers the test scripts.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "diagnostics/diagnostics.h"
#include "router/maintenance/support_bundle.h"

namespace corvane::maintenance {

struct ArchivedFile {
  std::string name;
  unsigned type = 0;  // AE_IFREG, ...
  unsigned perm = 0;
  int64_t mtime = 0;
  std::string data;
};

// Every member of the gzip-compressed tar archive at `path`, in order; a read failure fails
// the test.
inline std::vector<ArchivedFile> ReadBundle(const std::string& path) {
  std::vector<ArchivedFile> files;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    ADD_FAILURE() << "open " << path << ": " << archive_error_string(a.get());
    return files;
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    ArchivedFile f;
    f.name = archive_entry_pathname(entry);
    f.type = archive_entry_filetype(entry);
    f.perm = archive_entry_perm(entry);
    f.mtime = archive_entry_mtime(entry);
    f.data.resize(static_cast<size_t>(archive_entry_size(entry)));
    if (!f.data.empty() && archive_read_data(a.get(), f.data.data(), f.data.size()) !=
                               static_cast<la_ssize_t>(f.data.size())) {
      ADD_FAILURE() << "read " << f.name << ": " << archive_error_string(a.get());
    }
    files.push_back(std::move(f));
  }
  return files;
}

// The bytes of member `name`; a missing member fails the test and reads as empty.
inline std::string FileData(const std::vector<ArchivedFile>& files, const std::string& name) {
  for (const ArchivedFile& f : files) {
    if (f.name == name) return f.data;
  }
  ADD_FAILURE() << "no archive member " << name;
  return "";
}

// The entry of `path`; a missing entry fails the test and reads as empty.
inline SupportBundleEntry EntryOf(const SupportBundleResult& r, const std::string& path) {
  for (const auto& e : r.entries) {
    if (e.path == path) return e;
  }
  ADD_FAILURE() << "no entry " << path;
  return {};
}

// Answers each program from its script: a scripted outcome, a run that lasts until its
// context ends (then "partial\n" and the context's error), or "<program> output\n". Records
// every call with the time its context had left. Not thread-safe.
class ScriptedCommandRunner final : public diagnostics::CommandRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::chrono::nanoseconds budget{0};
  };
  std::map<std::string, Outcome> answers;
  std::vector<std::string> hanging;  // programs that run until their context ends
  std::function<void()> on_first_run;
  std::vector<Call> calls;

  Outcome Run(const base::Context& ctx, std::string_view program,
              const std::vector<std::string>& args) override {
    if (calls.empty() && on_first_run) on_first_run();
    Call call{{std::string(program)}, {}};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    if (auto deadline = ctx.Deadline()) call.budget = *deadline - base::Context::Clock::now();
    calls.push_back(std::move(call));
    const std::string name(program);
    for (const std::string& h : hanging) {
      if (h != name) continue;
      ctx.WaitFor(std::chrono::seconds(10));
      Outcome ended;
      ended.output.stdout_text = "partial\n";
      ended.output.exit_code = -1;
      ended.failure = ctx.Err();
      return ended;
    }
    if (auto it = answers.find(name); it != answers.end()) return it->second;
    Outcome ok;
    ok.output.stdout_text = name + " output\n";
    return ok;
  }
};

}  // namespace corvane::maintenance
