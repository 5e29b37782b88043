// The tolerant JSON tokenizer and the string extraction on what it keeps. The first byte picks
// how the rest is cut into blocks, as input arrives in blocks of any size.
#include <cstdint>
#include <string_view>

#include "pipeline/json_extract.h"
#include "pipeline/json_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t block = 1 + data[0] % 64 * (data[0] >= 128 ? 97 : 1);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  vz::pipeline::JsonProcessor processor(1 << 20, data[0] % 3 == 0 ? 0 : 8);
  vz::pipeline::SeenStrings seen;
  std::vector<vz::pipeline::JsonProcessor::Stored> stored;
  for (size_t at = 0; at < text.size(); at += block) {
    auto completed = processor.process_block(text.substr(at, block), stored);
    if (!completed) return 0;
    for (const auto& s : stored) {
      if (s.is_string) (void)vz::pipeline::hash_json_string(s.string, s.path, 8, seen);
    }
  }
  (void)vz::pipeline::extract_json_strings(processor.finish(), 8, seen);
  return 0;
}
