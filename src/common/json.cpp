#include "common/json.h"

#include <fmt/format.h>

namespace vz {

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
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace vz
