// The read pattern of the view routes: the service's answer as the record itself or
// wrapped under one key; a failure answers 500 {"error"}.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"
#include "router/api/http.h"
#include "router/api/response.h"

namespace corvane::api::detail {

// An empty `key` writes the record itself.
template <typename T>
void WriteReadAnswer(Response& res, const std::expected<T, base::Error>& answer,
                     std::string_view key = {}) {
  if (!answer) {
    WriteError(res, 500, answer.error());
    return;
  }
  if (key.empty()) {
    WriteJSON(res, 200, *answer);
  } else {
    WriteSingleKeyJSON(res, 200, key, *answer);
  }
}

}  // namespace corvane::api::detail
