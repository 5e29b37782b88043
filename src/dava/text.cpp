/*
 * Reads unsigned decimal and hexadecimal numbers through one digit loop, which refuses anything
 * but digits of its base.
 */
#include "dava/text.h"

namespace vz::dava {

namespace {
std::optional<uint64_t> parse_u64(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before multiplying, so v cannot wrap: in base 10 with v = 1844674407370955161, digit
    // 5 passes and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}
}  // namespace

std::optional<uint64_t> parse_u64_decimal(std::string_view s) { return parse_u64(s, 10); }
std::optional<uint64_t> parse_u64_hex(std::string_view s) { return parse_u64(s, 16); }

}  // namespace vz::dava
