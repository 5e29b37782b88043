#include "api/reply_excerpt.h"

#include <fmt/format.h>

#include "api/events.h"
#include "api/util.h"

namespace vz::api {
namespace {

// Where `text` is cut: at a character boundary at or before kReplyExcerptBytes.
std::size_t cut_at(std::string_view text) {
  if (text.size() <= kReplyExcerptBytes) return text.size();
  std::size_t at = kReplyExcerptBytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string truncated(std::string head, std::size_t total) {
  return fmt::format("{}... (truncated from {} bytes)", head, total);
}

}  // namespace

std::string reply_text_excerpt(std::string_view text) {
  const std::size_t at = cut_at(text);
  std::string head = mask_secret_members(text.substr(0, at));
  return at == text.size() ? head : truncated(std::move(head), text.size());
}

std::string reply_excerpt(const nlohmann::json& reply) {
  const std::string text = diagnostic_notation(masked_for_log(reply));
  const std::size_t at = cut_at(text);
  return at == text.size() ? text : truncated(text.substr(0, at), text.size());
}

}  // namespace vz::api
