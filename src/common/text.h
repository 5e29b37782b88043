// Small text helpers shared by the subsystems: white space, ASCII case, the float-literal scan
// and environment texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vz {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes leading and trailing white space (the Unicode White_Space characters) of UTF-8 text.
std::string_view trim(std::string_view text);
// Removes trailing white space only.
std::string_view trim_end(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

// Whether the whole text reads as a floating-point number: an optional sign, then inf, infinity
// or nan in any ASCII case, or decimal digits with an optional point (at least one digit in all)
// and an optional exponent (e or E, an optional sign, at least one digit).
bool reads_as_float(std::string_view text);

// An unsigned decimal number: an optional leading "+", then one or more digits 0-9, the value
// fitting in 64 bits (leading zeros allowed).
std::optional<uint64_t> parse_u64_decimal(std::string_view s);
// A hexadecimal number: an optional leading "+", then one or more digits 0-9, a-f, A-F, the value
// fitting in 64 bits.
std::optional<uint64_t> parse_u64_hex(std::string_view s);

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two hexadecimal digits (upper
// case unless `lower_hex`).
std::string percent_encode(std::string_view text, bool lower_hex = false);

// Each run of tabs, line feeds and carriage returns as one blank: a message of several lines made
// one line.
std::string blank_line_breaks(std::string_view text);

// The value of an environment variable when it is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> env_text(const char* name);

}  // namespace vz
