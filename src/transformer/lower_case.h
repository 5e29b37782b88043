// Unicode default lower-casing (full mappings, final sigma by its context) of UTF-8 text, as the
// match transformer compares chunk texts with block texts.
#pragma once

#include <string>
#include <string_view>

namespace vz::transformer {

// The lower-cased text. Every well-formed character is mapped; bytes that do not form a
// well-formed UTF-8 sequence (input that is not text) are kept as they stand, so any byte string
// has a lower-cased form. Language-independent: the host's locale plays no part.
std::string lower_case(std::string_view text);

}  // namespace vz::transformer
