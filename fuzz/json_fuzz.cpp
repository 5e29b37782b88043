// The tolerant JSON tokenizer and the string extraction on what it keeps. The first byte picks
// how the rest is cut into blocks, as input arrives in blocks of any size, and whether the blocks
// stay in place. The same blocks read and stored in two halves (as a pipeline splits them over
// threads) must store what reading them in one go stores, and so must reading them with debug
// records wanted (every token read step by step, where a quiet read takes most strings at once);
// each lists the same values replaced in their block.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "pipeline/json_extract.h"
#include "pipeline/json_processor.h"

namespace {

using vz::pipeline::JsonProcessor;

bool same(const std::vector<JsonProcessor::Stored>& a, const std::vector<JsonProcessor::Stored>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].is_string != b[i].is_string || a[i].is_view != b[i].is_view) return false;
    if (a[i].is_string ? a[i].string != b[i].string : a[i].json() != b[i].json()) return false;
  }
  return true;
}

// Wants every record and drops it.
struct DropAll : vz::log::Sink {
  bool enabled(vz::log::Level, std::string_view) override { return true; }
  void write(const vz::log::Record&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t block = 1 + data[0] % 64 * (data[0] >= 128 ? 97 : 1);
  const bool kept = (data[0] & 0x40) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t min_length = data[0] % 3 == 0 ? 0 : 8;
  JsonProcessor processor(1 << 20, min_length), halves(1 << 20, min_length), loud(1 << 20, min_length);
  for (JsonProcessor* p : {&processor, &halves, &loud}) p->keep_superseded(true);
  static DropAll drop_all;
  vz::pipeline::SeenStrings seen;
  std::vector<JsonProcessor::Stored> stored, stored_halves, stored_loud;
  JsonProcessor::TokenizedBlock tokens;
  for (size_t at = 0; at < text.size(); at += block) {
    const std::string_view piece = text.substr(at, block);
    auto completed = kept ? processor.process_kept_block(piece, stored) : processor.process_block(piece, stored);
    auto read = halves.read_tokens(piece, kept, tokens);
    if (completed.has_value() != read.has_value()) std::abort();
    if (!completed) return 0;
    halves.store_tokens(tokens, stored_halves);
    if (*completed != *read || !same(stored, stored_halves) || !same(processor.superseded(), halves.superseded()))
      std::abort();
    if (!vz::log::set_sink(&drop_all)) std::abort();
    auto loud_completed = kept ? loud.process_kept_block(piece, stored_loud) : loud.process_block(piece, stored_loud);
    vz::log::set_sink(nullptr);
    if (!loud_completed || *loud_completed != *completed || !same(stored, stored_loud) ||
        !same(processor.superseded(), loud.superseded()))
      std::abort();
    for (const auto& s : stored) {
      if (s.is_string) (void)vz::pipeline::hash_json_string(s.string, s.path, 8, seen);
    }
  }
  // A bare token the last block ended in is read now, alike in each.
  processor.end_input();
  halves.end_input();
  if (!vz::log::set_sink(&drop_all)) std::abort();
  loud.end_input();
  vz::log::set_sink(nullptr);
  if (processor.values() != halves.values() || processor.values() != loud.values()) std::abort();
  (void)vz::pipeline::extract_json_strings(processor.finish(), 8, seen);
  return 0;
}
