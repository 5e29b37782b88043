// Small helpers of the API client: environment variables, header values and list notation; the
// shared helpers it uses (secret masking, UTF-8 texts, JSON parsing, file reading and the deferred
// log) are the module's common ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/deferred_log.h"
#include "common/file.h"
#include "common/json.h"
#include "common/log.h"
#include "common/secrets.h"
#include "common/utf8.h"

namespace vz::api {

inline constexpr std::string_view kLogTarget = "voroved::quorl_apis";

// The value of an environment variable when it is set and valid UTF-8 (the empty text counts as set).
std::optional<std::string> env_var(const char* name);

using vz::is_credential_name;
using vz::mask_secret;
using vz::mask_secret_members;
using vz::mask_url;
using vz::kMaxJsonDepth;
using vz::parse_json;
using vz::FileReadError;
using vz::read_whole_file;

inline bool valid_utf8(std::string_view text) { return is_valid_utf8(text); }
// Invalid bytes become U+FFFD, one each.
inline std::string utf8_lossy(std::string_view bytes) { return lossy_each_byte(bytes); }
using vz::utf8_prefix;

// A header value is valid unless it holds a byte 0-8, 10-31 or 127.
bool valid_header_value(std::string_view value);

// List notation of texts: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items);

// The URL with `path` put at the end of its path: its query and fragment stay behind the path
// where they were ("https://h/base?token=T" and "/v1/config" give
// "https://h/base/v1/config?token=T"; the "/" of "https://h/?token=T" is dropped). A path that
// carries a query or a fragment of its own keeps them instead. A URL without a query or fragment
// is simply followed by the path.
std::string append_path(std::string_view url, std::string_view path);
// The URL up to its query or fragment, without the "/" of a bare host before them.
std::string_view url_head(std::string_view url);

// Records of the API client, formatted under a lock and written once it is released.
class DeferredLog : public vz::DeferredLog {
 public:
  DeferredLog() : vz::DeferredLog(kLogTarget) {}
};

}  // namespace vz::api
