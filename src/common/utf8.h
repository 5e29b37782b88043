// UTF-8 helpers.
#pragma once

#include <string_view>

namespace vz {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace vz
