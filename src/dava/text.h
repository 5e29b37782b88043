// Small text checks shared by the DAVA code.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vz::dava {

// An unsigned decimal number: an optional leading "+", then one or more digits 0-9,
// the value fitting in 64 bits (leading zeros allowed).
std::optional<uint64_t> parse_u64_decimal(std::string_view s);

// A hexadecimal number: an optional leading "+", then one or more digits 0-9, a-f, A-F,
// the value fitting in 64 bits.
std::optional<uint64_t> parse_u64_hex(std::string_view s);

}  // namespace vz::dava
