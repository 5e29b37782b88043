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

}  // namespace

tl::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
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
