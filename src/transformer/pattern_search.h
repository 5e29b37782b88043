// Search of many patterns at once in a text: every occurrence of every pattern, overlapping
// occurrences included, in one pass over the text.
//
// Patterns of four bytes or more are found by their first four bytes (a bit filter, then a
// small hash table of the prefixes, then a comparison of the rest); shorter ones by their first
// byte. The pass costs a few operations per text byte plus the comparisons of candidates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vz::transformer {

class PatternSearch {
 public:
  // Pattern i of `patterns` is reported as id i. Empty patterns never match. The views must
  // outlive the search.
  explicit PatternSearch(std::vector<std::string_view> patterns);

  // Calls emit(position, id) for every occurrence in `text`: positions ascending, and the ids of
  // one position ascending. Stops as soon as emit returns false; returns false then.
  template <class Emit>
  bool scan(std::string_view text, Emit&& emit) const;

 private:
  static constexpr size_t kPrefix = 4;
  static constexpr unsigned kFilterBits = 16;

  struct Group {  // the long patterns of one prefix: ids_[begin, end)
    uint32_t prefix;
    uint32_t begin;
    uint32_t end;
  };

  // Fibonacci hashing: the top bits of the product spread every bit of the prefix.
  static uint64_t mix(uint32_t key) { return uint64_t{key} * 0x9E3779B97F4A7C15ull; }
  static uint32_t load_prefix(const char* p) {
    uint32_t k;
    std::memcpy(&k, p, kPrefix);
    return k;
  }
  const Group* find_group(uint32_t prefix) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = static_cast<size_t>(mix(prefix) >> slot_shift_);; s = (s + 1) & mask) {
      const uint32_t g = slots_[s];
      if (g == 0) return nullptr;
      if (groups_[g - 1].prefix == prefix) return &groups_[g - 1];
    }
  }
  bool matches_at(std::string_view text, size_t pos, uint32_t id, size_t skip) const {
    const std::string_view pat = patterns_[id];
    return pat.size() <= text.size() - pos &&
           std::memcmp(text.data() + pos + skip, pat.data() + skip, pat.size() - skip) == 0;
  }

  std::vector<std::string_view> patterns_;
  std::vector<uint32_t> ids_;                // long pattern ids grouped by prefix, ascending in a group
  std::vector<Group> groups_;
  std::vector<uint32_t> slots_;              // open addressing: group index + 1, 0 when free
  std::vector<uint64_t> filter_;             // one bit per mixed-prefix bucket
  std::vector<uint32_t> short_ids_;          // short pattern ids grouped by first byte
  uint32_t short_begin_[257] = {};           // short_ids_[short_begin_[b], short_begin_[b + 1])
  unsigned slot_shift_ = 60;                 // 64 - log2(slots_.size())
  bool has_long_ = false;
  bool has_short_ = false;
};

template <class Emit>
bool PatternSearch::scan(std::string_view text, Emit&& emit) const {
  const size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<uint32_t> both;  // hits of one position when short and long patterns both hit
  for (size_t p = 0; p < n; ++p) {
    const uint32_t* sb = nullptr;
    const uint32_t* se = nullptr;
    if (has_short_) {
      sb = short_ids_.data() + short_begin_[bytes[p]];
      se = short_ids_.data() + short_begin_[bytes[p] + 1];
    }
    const Group* g = nullptr;
    if (has_long_ && n - p >= kPrefix) {
      const uint32_t prefix = load_prefix(text.data() + p);
      const auto h = static_cast<uint32_t>(mix(prefix) >> (64 - kFilterBits));
      if (filter_[h >> 6] & (uint64_t{1} << (h & 63))) g = find_group(prefix);
    }
    if (sb == se && g == nullptr) continue;
    if (g == nullptr) {
      for (const uint32_t* i = sb; i != se; ++i)
        if (matches_at(text, p, *i, 1) && !emit(p, *i)) return false;
      continue;
    }
    if (sb == se) {
      for (uint32_t k = g->begin; k < g->end; ++k)
        if (matches_at(text, p, ids_[k], kPrefix) && !emit(p, ids_[k])) return false;
      continue;
    }
    both.clear();
    for (const uint32_t* i = sb; i != se; ++i)
      if (matches_at(text, p, *i, 1)) both.push_back(*i);
    const size_t shorts = both.size();
    for (uint32_t k = g->begin; k < g->end; ++k)
      if (matches_at(text, p, ids_[k], kPrefix)) both.push_back(ids_[k]);
    std::inplace_merge(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(shorts), both.end());
    for (uint32_t id : both)
      if (!emit(p, id)) return false;
  }
  return true;
}

}  // namespace vz::transformer
