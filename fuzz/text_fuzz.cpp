// Escape decoding and text normalisation: never fail, always give valid UTF-8, and the quick
// "already normal" answer agrees with the two steps. A text cut into pieces of lines normalised
// side by side gives what the steps give on the whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "pipeline/text_normalizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = vz::pipeline::decode_all_escapes(text);
  const std::string normal = vz::pipeline::normalize_text_block(decoded);
  if (!vz::is_valid_utf8(decoded) || !vz::is_valid_utf8(normal)) std::abort();
  if (vz::pipeline::normalizes_to_itself(text) && normal != text) std::abort();
  if (size > 1) {
    // The first byte picks the number of pieces and the stretch length; the rest is the text.
    const std::string_view rest = text.substr(1);
    const std::size_t pieces = 2 + data[0] % 7, stretch = 1 + (data[0] >> 3);
    std::size_t unescaped = 0;
    const auto cut = vz::pipeline::detail::normalize_line_wise_in_pieces(rest, pieces, stretch, &unescaped);
    const std::string rest_decoded = vz::pipeline::decode_all_escapes(rest);
    const std::string expected = vz::pipeline::detail::normalize_in_steps(rest_decoded);
    if (cut.value_or(std::string(rest)) != expected || cut.has_value() != (expected != rest) ||
        unescaped != rest_decoded.size()) {
      std::abort();
    }
  }
  return 0;
}
