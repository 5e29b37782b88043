/*
 * Builds the indexes that `scan` probes, splitting the patterns by length into wide, narrow and
 * short ones. Each prefix table sorts its patterns, groups equal prefixes, then enters every group
 * into hash slots and a bit filter. Empty patterns enter none of them.
 */
#include "transformer/pattern_search.h"

#include <cstdint>
#include <utility>

namespace vz::transformer {

template <size_t Width, size_t MaxLen>
PatternSearch::PrefixTable<Width, MaxLen>::PrefixTable(const std::vector<std::string_view>& patterns) {
  std::vector<std::pair<uint64_t, uint32_t>> keyed;  // (prefix, id)
  for (uint32_t id = 0; id < patterns.size(); ++id) {
    const size_t len = patterns[id].size();
    if (len >= Width && len <= MaxLen) keyed.emplace_back(load(patterns[id].data()), id);
  }
  // Equal prefixes sort by id, so each group's ids ascend, the order `scan` emits them in.
  std::sort(keyed.begin(), keyed.end());
  ids_.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i == 0 || keyed[i].first != keyed[i - 1].first) {
      groups_.push_back(Group{keyed[i].first, static_cast<uint32_t>(i), static_cast<uint32_t>(i)});
    }
    ids_.push_back(keyed[i].second);
    groups_.back().end = static_cast<uint32_t>(i + 1);
  }
  size_t slots = 16;
  // At most half the slots fill, so probing always meets a free one; 9 groups give 32 slots and
  // shift 59.
  while (slots < groups_.size() * 2) {
    slots *= 2;
    --slot_shift_;
  }
  slots_.assign(slots, 0);
  filter_.assign((size_t{1} << kFilterBits) / 64, 0);
  for (uint32_t g = 0; g < groups_.size(); ++g) {
    const uint64_t h = mix(groups_[g].key);
    auto s = static_cast<size_t>(h >> slot_shift_);
    while (slots_[s] != 0) s = (s + 1) & (slots - 1);
    slots_[s] = g + 1;
    const auto bit = static_cast<uint32_t>(h >> (64 - kFilterBits));
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

// Both tables read `patterns_`, which must stay declared before them.
PatternSearch::PatternSearch(std::vector<std::string_view> patterns)
    : patterns_(std::move(patterns)),
      wide_(patterns_),
      narrow_(patterns_) {
  std::vector<std::pair<unsigned char, uint32_t>> shorts;  // (first byte, id)
  for (uint32_t id = 0; id < patterns_.size(); ++id) {
    const std::string_view p = patterns_[id];
    if (!p.empty() && p.size() < 4) shorts.emplace_back(static_cast<unsigned char>(p[0]), id);
  }
  std::sort(shorts.begin(), shorts.end());
  short_ids_.reserve(shorts.size());
  for (auto& [byte, id] : shorts) {
    short_ids_.push_back(id);
    ++short_begin_[byte + 1];
  }
  // Running sums turn counts into offsets: two patterns on 'a' alone give [97] = 0 and [98] = 2.
  for (size_t b = 1; b <= 256; ++b) short_begin_[b] += short_begin_[b - 1];
}

}  // namespace vz::transformer
