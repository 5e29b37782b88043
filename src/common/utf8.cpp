#include "common/utf8.h"

namespace vz {

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

std::string lossy_each_byte(std::string_view bytes) {
  const std::size_t first_bad = utf8::valid_prefix(bytes);
  if (first_bad == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, first_bad));
  for (std::size_t i = first_bad; i < bytes.size();) {
    // No well-formed sequence starts at i: one U+FFFD for this byte alone, then the valid run after it.
    out.append(utf8::kReplacement);
    ++i;
    const std::size_t good = utf8::valid_prefix(bytes.substr(i));
    out.append(bytes.substr(i, good));
    i += good;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (std::size_t count = 0; i < size && count < n; ++count) {
    char32_t cp;
    const int len = utf8::decode(p + i, p + size, cp);
    i += len > 0 ? static_cast<std::size_t>(len) : 1;
  }
  return text.substr(0, i);
}

}  // namespace vz
