// The escape passes of the text normaliser: undo backslash escaping (\" \/ \\ \b \f \n \r \t
// \uXXXX \xXX) pass after pass, re-reading the characters U+0000..U+00FF as single bytes and the
// bytes as UTF-8 (see decode_all_escapes in text_normalizer.h). A pass on valid UTF-8 scans 16
// bytes at a time for the bytes that need attention (backslashes and the lead bytes of
// U+0080..U+00FF); on other input, eight at a time for backslashes and bytes >= 0x80.
#pragma once

#include <string>
#include <string_view>

namespace vz::pipeline::text_steps {

// decode_all_escapes_into (text_normalizer.h) on a text whose validity as UTF-8 is known: `valid`
// tells whether it is, so that it is not checked again. The passes write into the buffers of `out`
// and of `spare` (when given; its content is left unspecified), which `text` must not point into;
// `out` is left empty when the result is `text` itself.
bool decode_all_escapes_into(std::string_view text, std::string& out, bool valid, std::string* spare = nullptr);

}  // namespace vz::pipeline::text_steps
