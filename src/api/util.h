// Small helpers of the API client: environment variables, secret masking, UTF-8 texts,
// JSON parsing of outside text and the deferred log of code that runs under a lock.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "config/text_util.h"

namespace vz::api {

inline constexpr std::string_view kLogTarget = "voroved::quorl_apis";

// The value of an environment variable when it is set and valid UTF-8 (the empty text counts as set).
std::optional<std::string> env_var(const char* name);

bool valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The first `n` characters of a UTF-8 text (never splits a character).
std::string_view utf8_prefix(std::string_view text, size_t n);

// How a credential appears in a log record: "<empty>" for the empty text, the first four
// characters followed by "****" for a long key, "****" for anything shorter.
std::string mask_secret(std::string_view secret);
using config::mask_url;
// A JSON text, possibly cut short, with the values of members whose names look like credentials
// (password, secret, token, API key, authorization, cookie) shown as "****".
std::string mask_secret_members(std::string_view json_text);
// Whether a member or header name looks like a credential's (ASCII case ignored): it holds
// "password", "passwd", "secret", "token", an API-key spelling, "authorization" or "cookie".
bool is_credential_name(std::string_view name);

// A header value is valid unless it holds a byte 0-8, 10-31 or 127.
bool valid_header_value(std::string_view value);

// Parses one JSON value (only white space may follow) with a nesting limit.
inline constexpr int kMaxJsonDepth = 128;
tl::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// The whole content of a file; on failure, whether it was opened and the system's error number
// (EINVAL, unopened, for a name holding NUL).
struct FileReadError {
  bool opened;
  int error;
};
tl::expected<std::string, FileReadError> read_whole_file(const std::string& path);

// List notation of texts: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items);

// Records formatted while a lock is held and written once the lock is released.
// Declare it before the lock guard so it is flushed after the guard unlocks.
class DeferredLog {
 public:
  ~DeferredLog() { flush(); }
  template <class... Args>
  void add(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (log::enabled(level, kLogTarget)) records_.emplace_back(level, fmt::format(format, std::forward<Args>(args)...));
  }
  void flush();

 private:
  std::vector<std::pair<log::Level, std::string>> records_;
};

}  // namespace vz::api
