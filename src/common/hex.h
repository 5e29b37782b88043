// Lowercase hexadecimal text of a byte string: each byte as two digits, high nibble first.
#pragma once

#include <string>
#include <string_view>

namespace vz {

std::string hex_encode_lower(std::string_view bytes);

}  // namespace vz
