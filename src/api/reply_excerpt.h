// How a service reply appears in a log record or an error text: credentials masked and at most
// the first 4 KiB of it quoted, however large the reply.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vz::api {

inline constexpr std::size_t kReplyExcerptBytes = 4096;

// A reply text with the credentials the module holds, and those of the URLs in it (as mask_url
// shows a URL), as "****": a reply may echo the request it answers. Its control characters are
// escaped (escape_controls): a reply cannot break a record's line.
std::string masked_reply_text(std::string_view text);

// The reply text masked as above, cut at a character boundary at or before `limit` bytes (then
// followed by "... (truncated from {} bytes)" with the reply's own size), with the values of
// credential members shown as "****".
std::string reply_text_excerpt(std::string_view text, std::size_t limit = kReplyExcerptBytes);

// A parsed reply in the diagnostic notation, masked the same way (its credential members too),
// cut at 4 KiB.
std::string reply_excerpt(const nlohmann::json& reply);

}  // namespace vz::api
