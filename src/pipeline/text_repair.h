// Repair of mis-decoded text ("mojibake").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz::pipeline {

// Undoes one round of UTF-8 text that was decoded as Windows-1252 (or Latin-1) and encoded as
// UTF-8 again: "cafÃ©" becomes "café", "â€™" becomes U+2019, "Â\u00A0" a no-break space,
// "ðŸ˜€" U+1F600.
//
// The repair is made only when it is unambiguous: every non-ASCII character of the text maps
// back to one Windows-1252 byte (or, for U+0080..U+009F, the Latin-1 byte of the same value),
// and the byte string so obtained is well-formed UTF-8. A text holding any other character
// (a correctly decoded "é" followed by ASCII, CJK, most symbols), or whose bytes are not
// UTF-8, is left alone; so is text mixing mojibake with correct non-ASCII characters.
//
// Returns the repaired text, or nothing when the text is ASCII or cannot be repaired.
// `text` must be valid UTF-8.
std::optional<std::string> repair_mojibake(std::string_view text);

}  // namespace vz::pipeline
