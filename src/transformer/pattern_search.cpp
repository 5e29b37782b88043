#include "transformer/pattern_search.h"

#include <algorithm>
#include <utility>

namespace vz::transformer {

PatternSearch::PatternSearch(std::vector<std::string_view> patterns) : patterns_(std::move(patterns)) {
  std::vector<std::pair<uint32_t, uint32_t>> longs;  // (prefix, id)
  std::vector<std::pair<unsigned char, uint32_t>> shorts;  // (first byte, id)
  for (uint32_t id = 0; id < patterns_.size(); ++id) {
    const std::string_view p = patterns_[id];
    if (p.empty()) continue;
    if (p.size() >= kPrefix) {
      longs.emplace_back(load_prefix(p.data()), id);
    } else {
      shorts.emplace_back(static_cast<unsigned char>(p[0]), id);
    }
  }

  std::sort(shorts.begin(), shorts.end());
  short_ids_.reserve(shorts.size());
  for (auto& [byte, id] : shorts) {
    short_ids_.push_back(id);
    ++short_begin_[byte + 1];
  }
  for (size_t b = 1; b <= 256; ++b) short_begin_[b] += short_begin_[b - 1];
  has_short_ = !shorts.empty();

  std::sort(longs.begin(), longs.end());
  ids_.reserve(longs.size());
  for (size_t i = 0; i < longs.size(); ++i) {
    if (i == 0 || longs[i].first != longs[i - 1].first) {
      groups_.push_back(Group{longs[i].first, static_cast<uint32_t>(i), static_cast<uint32_t>(i)});
    }
    ids_.push_back(longs[i].second);
    groups_.back().end = static_cast<uint32_t>(i + 1);
  }
  has_long_ = !groups_.empty();
  size_t slots = 16;
  slot_shift_ = 60;
  while (slots < groups_.size() * 2) {
    slots *= 2;
    --slot_shift_;
  }
  slots_.assign(slots, 0);
  filter_.assign((size_t{1} << kFilterBits) / 64, 0);
  for (uint32_t g = 0; g < groups_.size(); ++g) {
    const uint32_t prefix = groups_[g].prefix;
    auto s = static_cast<size_t>(mix(prefix) >> slot_shift_);
    while (slots_[s] != 0) s = (s + 1) & (slots - 1);
    slots_[s] = g + 1;
    const auto h = static_cast<uint32_t>(mix(prefix) >> (64 - kFilterBits));
    filter_[h >> 6] |= uint64_t{1} << (h & 63);
  }
}

}  // namespace vz::transformer
