// Small text helpers of the configuration code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz::config {

// Removes leading and trailing white space (the Unicode White_Space characters).
std::string_view trim(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);
bool is_valid_utf8(std::string_view text);

// A URL or host text with the password of its user information replaced by "****".
std::string mask_url(std::string_view url);

// The value of an environment variable when it is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> env_text(const char* name);

}  // namespace vz::config
