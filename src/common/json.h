// JSON parsing of outside text, with a nesting limit.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz {

inline constexpr int kMaxJsonDepth = 128;

// Parses one JSON value (only white space may follow), at most kMaxJsonDepth levels deep; the
// error is the parser's message.
tl::expected<nlohmann::json, std::string> parse_json(std::string_view text);
// The same for a call's long outside text: an interruption point every runtime::kStopStep bytes
// read (runtime::stop_point throws when the call's work is to stop).
tl::expected<nlohmann::json, std::string> parse_json_stopping(std::string_view text);

// A JSON text read without building all of it. Of a top-level object, the members named in
// `kept` are built whole into `StreamedJson::kept`; the entries of the members named in `streamed`
// whose value is an array are built one at a time and handed to `on_entry` (a streamed member
// whose value is no array is kept instead); every other member, and a top-level value that is no
// object, is checked and dropped. A member named again replaces what it gave before, as in a
// whole parse: `on_restart` is told so for a streamed member.
struct JsonStreamPlan {
  std::vector<std::string_view> kept;
  std::vector<std::string_view> streamed;
  std::function<void(std::string_view member, nlohmann::json&& entry)> on_entry;
  std::function<void(std::string_view member)> on_restart;
};

struct StreamedJson {
  bool is_object = false;                              // the top-level value is an object
  nlohmann::json kept = nlohmann::json::object();      // its kept members
};

// Reads one JSON value as parse_json does (same grammar, nesting limit and error messages), by
// the plan: memory stays within what the plan keeps plus one entry at a time.
tl::expected<StreamedJson, std::string> read_json_streamed(std::string_view text, const JsonStreamPlan& plan);

// A double as the module writes JSON numbers: its shortest round-trip digits, in plain notation
// with ".0" when the point position lies in (-5, 16], else in exponent notation ("1e20",
// "1.5e-7"); "null" for a value that is not finite.
std::string json_double_text(double d);

}  // namespace vz
