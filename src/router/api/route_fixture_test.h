// Small pieces the route tests share: what they look for in answers, and where the
// health route is. Header-only.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"

namespace corvane::api {

inline constexpr const char* kHealth = "/v1/router/health";

// Whether `text` holds `part` anywhere.
inline bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A log sink that keeps nothing.
class DropSink final : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace corvane::api
