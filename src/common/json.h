// JSON parsing of outside text, with a nesting limit.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace vz {

inline constexpr int kMaxJsonDepth = 128;

// Parses one JSON value (only white space may follow), at most kMaxJsonDepth levels deep; the
// error is the parser's message.
tl::expected<nlohmann::json, std::string> parse_json(std::string_view text);

}  // namespace vz
