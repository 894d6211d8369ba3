// StableID into a text the caller is building, for ids that carry more than the stable id
// (subject ids put their type before it).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::world::detail {

// Appends StableID(prefix, parts) to `out`.
void AppendStableID(std::string& out, std::string_view prefix,
                    std::initializer_list<std::string_view> parts);

}  // namespace corvane::world::detail
