// Text utilities of the document side: the element kind of a runner's element, the text cleaner
// that adapters and the document tree apply, and the Unicode helpers they rest on. All functions
// are pure and safe to call from any thread.
#pragma once

#include "documents/model.h"

#include <string>
#include <string_view>

namespace vz::documents {

struct NormalizationOptions {
  bool unicode_nfc = false;
  bool fix_encoding = false;
  bool join_underscored_words = false;
  bool remove_code_blocks = false;
  bool normalize_whitespace = false;
  bool lowercase = false;
  bool collapse_whitespace = false;

  // What the adapters apply to element content: NFC, mis-decoding repair, line-wise white space.
  static constexpr NormalizationOptions element() {
    NormalizationOptions o;
    o.unicode_nfc = o.fix_encoding = o.normalize_whitespace = true;
    return o;
  }
  // What the document tree applies to the texts of its identifiers and the title: everything.
  static constexpr NormalizationOptions identity() {
    return NormalizationOptions{true, true, true, true, true, true, true};
  }
};

// The element kind: from the metadata's "element_type" name when it is a known name (in any
// letter case), else from the text itself.
ElementKind detect_element_type(std::string_view text, const JsonMap& metadata);

// The cleaned text under the switches (see NormalizationOptions). Input is UTF-8; invalid bytes
// become U+FFFD.
std::string normalize_text(std::string_view text, const NormalizationOptions& options);

// The bytes decoded as UTF-8, one U+FFFD per invalid sequence (texts from child processes,
// paths on command lines).
std::string lossy_utf8(std::string_view bytes);
// Full Unicode lower-casing (locale-independent).
std::string unicode_lower(std::string_view text);
// Unicode normalisation form C.
std::string unicode_nfc(std::string_view text);
// Number of white-space-separated words.
size_t count_words(std::string_view text);

}  // namespace vz::documents
