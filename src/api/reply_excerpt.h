// How a service reply appears in a log record or an error text: credentials masked and at most
// the first 4 KiB of it quoted, however large the reply.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vz::api {

inline constexpr std::size_t kReplyExcerptBytes = 4096;

// The reply text cut at a character boundary at or before `limit` bytes (then followed by
// "... (truncated from {} bytes)"), with the values of credential members shown as "****".
std::string reply_text_excerpt(std::string_view text, std::size_t limit = kReplyExcerptBytes);

// A parsed reply in the diagnostic notation, its credential members masked, cut the same way.
std::string reply_excerpt(const nlohmann::json& reply);

}  // namespace vz::api
