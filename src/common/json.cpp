#include "common/json.h"

#include <fmt/format.h>

namespace vz {

namespace {

// Depth of the deepest array or object of a JSON text (strings skipped), stopping early past
// `limit`. Up to the first syntax error this is the nesting the parser sees.
int bracket_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) break;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

tl::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  // Most texts are far from the limit: a linear scan shows it, and the plain parse (ten times
  // faster than one with a callback per value) gives the same value or the same error.
  if (bracket_depth(text, kMaxJsonDepth) <= kMaxJsonDepth) {
    try {
      return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
      return tl::unexpected(std::string(e.what()));
    }
  }
  struct TooDeep {};
  try {
    auto limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxJsonDepth) throw TooDeep{};
      return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return tl::unexpected(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace vz
