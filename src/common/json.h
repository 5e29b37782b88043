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

// A double as the module writes JSON numbers: its shortest round-trip digits, in plain notation
// with ".0" when the point position lies in (-5, 16], else in exponent notation ("1e20",
// "1.5e-7"); "null" for a value that is not finite.
std::string json_double_text(double d);

}  // namespace vz
