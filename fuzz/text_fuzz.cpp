// Escape decoding and text normalisation: never fail, always give valid UTF-8, and the quick
// "already normal" answer agrees with the two steps.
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
  return 0;
}
