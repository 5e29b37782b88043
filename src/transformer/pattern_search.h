// Search of many patterns at once in a text: every occurrence of every pattern, overlapping
// occurrences included, in one pass over the text.
//
// Patterns are found by their first bytes: those of eight bytes or more by their first eight,
// those of four to seven by their first four (each through a bit filter and then a small hash
// table of the prefixes), shorter ones by their first byte; then the rest of each candidate is
// compared. The pass costs a few operations per text byte plus the comparisons of candidates.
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
  // The patterns of Width to MaxLen bytes by their first Width bytes.
  struct Range {
    const uint32_t* begin;
    const uint32_t* end;
  };
  template <size_t Width, size_t MaxLen>
  class PrefixTable {
   public:
    explicit PrefixTable(const std::vector<std::string_view>& patterns);
    bool empty() const { return groups_.empty(); }
    // The ids (ascending) of the patterns whose prefix starts the bytes at `at` (at least
    // Width of them); an empty range when none does.
    Range candidates(const char* at) const {
      const uint64_t key = load(at);
      const uint64_t h = mix(key);
      const auto bit = static_cast<uint32_t>(h >> (64 - kFilterBits));
      if (!(filter_[bit >> 6] & (uint64_t{1} << (bit & 63)))) return {nullptr, nullptr};
      const size_t mask = slots_.size() - 1;
      for (size_t s = static_cast<size_t>(h >> slot_shift_);; s = (s + 1) & mask) {
        const uint32_t g = slots_[s];
        if (g == 0) return {nullptr, nullptr};
        if (groups_[g - 1].key == key) return {ids_.data() + groups_[g - 1].begin, ids_.data() + groups_[g - 1].end};
      }
    }

   private:
    static constexpr unsigned kFilterBits = 16;
    struct Group {
      uint64_t key;
      uint32_t begin, end;  // ids_[begin, end)
    };
    // Fibonacci hashing: the top bits of the product spread every bit of the key.
    static uint64_t mix(uint64_t key) { return (key ^ (key >> 29)) * 0x9E3779B97F4A7C15ull; }
    static uint64_t load(const char* p) {
      uint64_t k = 0;
      std::memcpy(&k, p, Width);
      return k;
    }
    std::vector<uint32_t> ids_;
    std::vector<Group> groups_;
    std::vector<uint32_t> slots_;   // open addressing: group index + 1, 0 when free
    std::vector<uint64_t> filter_;  // one bit per bucket of mixed keys
    unsigned slot_shift_ = 60;      // 64 - log2(slots_.size())
  };

  bool matches_at(std::string_view text, size_t pos, uint32_t id, size_t skip) const {
    const std::string_view pat = patterns_[id];
    return pat.size() <= text.size() - pos &&
           std::memcmp(text.data() + pos + skip, pat.data() + skip, pat.size() - skip) == 0;
  }

  std::vector<std::string_view> patterns_;
  static constexpr size_t kWide = 8, kNarrow = 4;
  PrefixTable<kWide, SIZE_MAX> wide_;        // 8 bytes and more
  PrefixTable<kNarrow, kWide - 1> narrow_;  // 4 to 7 bytes
  std::vector<uint32_t> short_ids_;  // 1 to 3 bytes, grouped by first byte
  uint32_t short_begin_[257] = {};   // short_ids_[short_begin_[b], short_begin_[b + 1])
};

template <class Emit>
bool PatternSearch::scan(std::string_view text, Emit&& emit) const {
  const size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const bool has_short = !short_ids_.empty(), has_narrow = !narrow_.empty(), has_wide = !wide_.empty();
  if (!has_short && !has_narrow) {  // the common case: chunk texts are longer than eight bytes
    for (size_t p = 0; p + kWide <= n; ++p) {
      const Range r = wide_.candidates(text.data() + p);
      for (const uint32_t* i = r.begin; i != r.end; ++i)
        if (matches_at(text, p, *i, kWide) && !emit(p, *i)) return false;
    }
    return true;
  }
  std::vector<uint32_t> hits;  // one position's ids, when more than one kind of pattern is a candidate
  for (size_t p = 0; p < n; ++p) {
    // Candidates of each kind, with the bytes already known to match.
    Range kinds[3] = {};
    constexpr size_t skips[3] = {1, kNarrow, kWide};
    if (has_short) kinds[0] = {short_ids_.data() + short_begin_[bytes[p]], short_ids_.data() + short_begin_[bytes[p] + 1]};
    if (has_narrow && n - p >= kNarrow) kinds[1] = narrow_.candidates(text.data() + p);
    if (has_wide && n - p >= kWide) kinds[2] = wide_.candidates(text.data() + p);
    int present = 0, last = 0;
    for (int k = 0; k < 3; ++k)
      if (kinds[k].begin != kinds[k].end) {
        ++present;
        last = k;
      }
    if (present == 0) continue;
    if (present == 1) {
      for (const uint32_t* i = kinds[last].begin; i != kinds[last].end; ++i)
        if (matches_at(text, p, *i, skips[last]) && !emit(p, *i)) return false;
      continue;
    }
    hits.clear();
    for (int k = 0; k < 3; ++k)
      for (const uint32_t* i = kinds[k].begin; i != kinds[k].end; ++i)
        if (matches_at(text, p, *i, skips[k])) hits.push_back(*i);
    std::sort(hits.begin(), hits.end());
    for (uint32_t id : hits)
      if (!emit(p, id)) return false;
  }
  return true;
}

}  // namespace vz::transformer
