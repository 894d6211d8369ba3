// Runs a fuzz target without a fuzzing engine: every file named on the command line (or
// inside a named directory), then `-runs=N` inputs mutated from them by a fixed-seed
// generator, so that the same inputs run every time. The input that aborts the target or
// trips a sanitizer is written to fuzz-failure.bin in the working directory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The header is there in every build; its runtime is linked only with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define CORVANE_HAVE_SANITIZER_HOOKS 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

const Input* current = nullptr;

// Async-signal-safe: plain system calls only.
void SaveCurrent() {
  if (current == nullptr) return;
  const int fd = ::open("fuzz-failure.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, current->data(), current->size());
  (void)written;
  ::close(fd);
}

void OnAbort(int sig) {
  SaveCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void ReadInputs(const std::filesystem::path& path, std::vector<Input>& out) {
  if (std::filesystem::is_directory(path)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) ReadInputs(f, out);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Input Mutate(const std::vector<Input>& seeds, std::mt19937_64& rng) {
  Input x = seeds.empty() ? Input() : seeds[rng() % seeds.size()];
  for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n) {
    const size_t at = x.empty() ? 0 : rng() % x.size();
    switch (rng() % 5) {
      case 0:
        if (!x.empty()) x[at] = static_cast<uint8_t>(rng());
        break;
      case 1:
        x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
        break;
      case 2:
        if (!x.empty()) x.erase(x.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 3:
        for (int i = 0; i < 16; ++i) x.push_back(static_cast<uint8_t>(rng()));
        break;
      default:
        if (!x.empty()) {
          const size_t len = 1 + rng() % std::min<size_t>(x.size() - at, 64);
          const Input chunk(x.begin() + static_cast<std::ptrdiff_t>(at),
                            x.begin() + static_cast<std::ptrdiff_t>(at + len));
          x.insert(x.begin() + static_cast<std::ptrdiff_t>(rng() % x.size()), chunk.begin(),
                   chunk.end());
        }
        break;
    }
  }
  return x;
}

void Run(const Input& x) {
  current = &x;
  LLVMFuzzerTestOneInput(x.data(), x.size());
  current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGABRT, OnAbort);
#ifdef CORVANE_HAVE_SANITIZER_HOOKS
  __sanitizer_set_death_callback(SaveCurrent);
#endif
  long runs = 0;
  std::vector<Input> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::stol(std::string(arg.substr(6)));
    } else {
      ReadInputs(arg, seeds);
    }
  }
  for (const Input& s : seeds) Run(s);
  std::mt19937_64 rng(1);
  for (long i = 0; i < runs; ++i) Run(Mutate(seeds, rng));
  std::printf("ran %zu seed inputs and %ld mutated inputs\n", seeds.size(), runs);
  return 0;
}
