// Extracting the selected members of a rule archive of the largest size a rule source may
// send (128 MiB compressed), against `tar -xzOf` of the same archive to the null device.
// Both run interleaved, several times, in one run; compare the medians.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "ids/suricata/rule_archive.h"
#include "testing/tar_gz.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using corvane::suricata::ExtractRuleTarGZ;

// 384 MiB of rule text compress to about 123 MiB; every fourth member (96 MiB) is selected.
constexpr int kMembers = 48;
constexpr size_t kMemberBytes = size_t{8} << 20;

// Rule lines with random message and content parts, so that the text compresses about as
// badly as real signatures with their hashes and byte patterns.
std::string RuleText(std::mt19937_64& rng, size_t bytes, int category) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kWords[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-";
  std::string out;
  out.reserve(bytes + 512);
  for (int64_t sid = 2000000 + int64_t{category} * 100000; out.size() < bytes; ++sid) {
    out += "alert tcp $EXTERNAL_NET any -> $HOME_NET any (msg:\"ET ";
    for (int i = 0; i < 36; ++i) out += kWords[rng() % (sizeof(kWords) - 1)];
    out += "\"; flow:established,to_server; content:\"|";
    for (int i = 0; i < 40; ++i) out += kHex[rng() % 16];
    out += "|\"; sid:" + std::to_string(sid) + "; rev:1;)\n";
    if (sid % 50 == 0) out += "# disabled variant follows\n";
  }
  return out;
}

struct Fixture {
  std::string dir;
  std::string archive_path;
  std::string data;
  std::set<std::string> wanted;
};

const Fixture& Setup() {
  static const Fixture fixture = [] {
    Fixture f;
    std::string tmpl = (fs::temp_directory_path() / "corvane-rulebench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    f.dir = tmpl;
    std::mt19937_64 rng(61);
    std::vector<corvane::testing::TarMember> members;
    for (int i = 0; i < kMembers; ++i) {
      const std::string name = "rules/emerging-" + std::to_string(i) + ".rules";
      members.push_back({.name = name, .data = RuleText(rng, kMemberBytes, i)});
      if (i % 4 == 0) f.wanted.insert("emerging-" + std::to_string(i) + ".rules");
    }
    auto data = corvane::testing::TarGz(members);
    if (!data) std::abort();
    f.data = std::move(*data);
    f.archive_path = f.dir + "/rules.tar.gz";
    std::ofstream(f.archive_path, std::ios::binary) << f.data;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Setup().dir, ec);
    });
    return f;
  }();
  return fixture;
}

void BM_ExtractSelectedMembers(benchmark::State& state) {
  const Fixture& f = Setup();
  const std::string rule_dir = f.dir + "/rules";
  int64_t files = 0;
  for (auto _ : state) {
    auto got = ExtractRuleTarGZ(corvane::base::Context::Background(), f.data, f.wanted, rule_dir);
    if (got.error) state.SkipWithError(got.error->Text().c_str());
    files = got.files;
  }
  state.counters["archive_MiB"] = static_cast<double>(f.data.size()) / (1 << 20);
  state.counters["files"] = static_cast<double>(files);
}

void BM_SkipAll(benchmark::State& state) {
  const Fixture& f = Setup();
  const std::string rule_dir = f.dir + "/rules";
  for (auto _ : state) {
    auto got =
        ExtractRuleTarGZ(corvane::base::Context::Background(), f.data, {"none.rules"}, rule_dir);
  }
}
BENCHMARK(BM_SkipAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);

void BM_TarToNullDevice(benchmark::State& state) {
  const Fixture& f = Setup();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"tar", "-xzOf", f.archive_path};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("tar failed");
    }
  }
  state.counters["archive_MiB"] = static_cast<double>(f.data.size()) / (1 << 20);
}

BENCHMARK(BM_ExtractSelectedMembers)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);
BENCHMARK(BM_TarToNullDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);

}  // namespace

// Interleaved by default, so that both sides see the same load of a shared machine.
int main(int argc, char** argv) {
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args = {argv[0], interleave.data()};  // flags given after it still win
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
