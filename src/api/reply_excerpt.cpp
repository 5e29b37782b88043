#include "api/reply_excerpt.h"

#include <fmt/format.h>

#include "api/events.h"
#include "common/debug_form.h"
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

std::string masked_reply_text(std::string_view text) {
  return escape_controls(mask_urls_in_text(without_known_secrets(text)));
}

std::string reply_text_excerpt(std::string_view text, std::size_t limit) {
  // Masked whole before it is cut: a credential that the cut would split is masked all the same.
  const std::string masked = masked_reply_text(text);
  const std::size_t at = cut_at(masked, limit);
  const std::string head = mask_secret_members(std::string_view(masked).substr(0, at));
  return at == masked.size() ? head : truncated(head, text.size());
}

std::string reply_excerpt(const nlohmann::json& reply) {
  const std::string text = masked_reply_text(diagnostic_notation(masked_for_log(reply)));
  const std::size_t at = cut_at(text, kReplyExcerptBytes);
  return at == text.size() ? text : truncated(std::string_view(text).substr(0, at), text.size());
}

}  // namespace vz::api
