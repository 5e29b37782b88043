#include "common/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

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

std::string json_double_text(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  const int len = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  if (point >= len && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - len), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (len > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(point - 1);
  }
  return out;
}


}  // namespace vz
