/*
 * Turns bytes into hex text by table lookup.
 */
#include "common/hex.h"

namespace vz {

std::string hex_encode_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed: 0xff read as -1 would index before kDigits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace vz
