// A value in anonymous memory shared with the lab's server processes, so a test reads the
// counts a forked server keeps. Unmapped when destroyed; movable, not copyable. Test-only.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace corvane::testing {

template <typename T>
class SharedMemory {
  static_assert(std::is_trivially_destructible_v<T>, "shared between processes, never destroyed");

 public:
  SharedMemory() = default;
  // A value-initialised T; `what` names it in the error ("map the tunnel count: ...").
  [[nodiscard]] static std::expected<SharedMemory, base::Error> Map(std::string_view what) {
    void* shared =
        ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      return std::unexpected(base::Errorf("map %s: %s", what, std::strerror(errno)));
    }
    SharedMemory memory;
    memory.value_ = new (shared) T();
    return memory;
  }
  SharedMemory(SharedMemory&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  SharedMemory& operator=(SharedMemory&& other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory() {
    if (value_ != nullptr) ::munmap(value_, sizeof(T));
  }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_ = nullptr;
};

}  // namespace corvane::testing
