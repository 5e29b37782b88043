#include "api/reply_excerpt.h"

#include <fmt/format.h>

#include "api/events.h"
#include "common/secrets.h"
#include "common/utf8.h"

namespace vz::api {
namespace {

// Where a text is cut: at a character boundary at or before `limit` bytes; its size when shorter.
std::size_t cut_at(std::string_view text, std::size_t limit) {
  return text.size() <= limit ? text.size() : utf8_floor(text, limit);
}

std::string truncated(std::string_view head, std::size_t total) {
  return fmt::format("{}... (truncated from {} bytes)", head, total);
}

}  // namespace

std::string reply_text_excerpt(std::string_view text, std::size_t limit) {
  const std::size_t at = cut_at(text, limit);
  const std::string head = mask_secret_members(text.substr(0, at));
  return at == text.size() ? head : truncated(head, text.size());
}

std::string reply_excerpt(const nlohmann::json& reply) {
  const std::string text = diagnostic_notation(masked_for_log(reply));
  const std::size_t at = cut_at(text, kReplyExcerptBytes);
  return at == text.size() ? text : truncated(std::string_view(text).substr(0, at), text.size());
}

}  // namespace vz::api
