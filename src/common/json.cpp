#include "common/json.h"

#include <fmt/format.h>

namespace vz {
namespace {

// The parser's message without the outside text it quotes: the token it stopped at ("; last
// read: '...'", a password cut off mid-string, say) and a number too large ("parsing '...'").
// Where it stopped (line and column) and why stay.
std::string without_quoted_input(std::string message) {
  for (std::string_view marker : {std::string_view("; last read: '"), std::string_view(" parsing '")}) {
    if (const size_t at = message.find(marker); at != std::string::npos) message.erase(at);
  }
  return message;
}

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
      return tl::unexpected(without_quoted_input(e.what()));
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
    return tl::unexpected(without_quoted_input(e.what()));
  }
}

}  // namespace vz
