// Picks the string values to fingerprint out of the JSON values a block produced: top-level
// strings (path "__root__") and string members of top-level objects (path: the member's key),
// longer than the minimum length and not met before in the run. Each is unescaped and
// normalised before it is handed back.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/json_slots.h"
#include "pipeline/nmer_table.h"

namespace vz::pipeline {

inline constexpr std::string_view kJsonRootPath = "__root__";

struct ExtractedString {
  std::string path;
  std::string text;  // unescaped and normalised
};

// A string picked without copying it: text() is the value itself when it is already in normal
// form, or the part of it that normalising leaves when that only trims white space at the ends,
// else its unescaped and normalised copy (`normalized`).
struct PickedString {
  std::string_view path;
  std::string_view value;
  std::optional<std::string> normalized;
  std::string_view in_value;  // text() when there is no copy: `value` or a part of it
  std::string_view text() const { return normalized ? std::string_view(*normalized) : in_value; }
};

// Hashes of the raw strings already extracted in a run: a set of 64-bit hashes held in its slots
// alone (linear probing, load at most 3/4), whose positions are seeded per set as NmerMap's are.
class SeenStrings {
 public:
  SeenStrings() : seed_(detail::next_table_seed()) {}
  std::size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  // Returns true when the hash was not in the set before.
  bool insert(std::uint64_t hash) {
    if (hash == 0) return !std::exchange(has_zero_, true);  // 0 marks a free slot
    if (4 * (size_ + 1) > 3 * slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = position(hash) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == hash) return false;
      if (slots_[i] == 0) {
        slots_[i] = hash;
        ++size_;
        return true;
      }
    }
  }
  bool contains(std::uint64_t hash) const {
    if (hash == 0) return has_zero_;
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = position(hash) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == hash) return true;
      if (slots_[i] == 0) return false;
    }
  }
  // Makes room for `n` hashes, growing at most eightfold at once (see KeptValues::reserve).
  void reserve(std::size_t n) {
    const std::size_t limit = 8 * std::max<std::size_t>(64, slots_.size());
    std::size_t slots = std::max<std::size_t>(64, slots_.size());
    while (4 * (n + 1) > 3 * slots && slots < limit) slots *= 2;
    if (slots != slots_.size()) rehash(slots);
  }
  // Starts fetching the slot where `hash` is looked for first (always inlined; see NmerMap).
  [[gnu::always_inline]] void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[position(hash) & (slots_.size() - 1)]);
  }

 private:
  std::size_t position(std::uint64_t hash) const { return static_cast<std::size_t>(detail::mix64(hash ^ seed_)); }
  void grow() { rehash(std::max<std::size_t>(64, 2 * slots_.size())); }
  void rehash(std::size_t slots) {
    const JsonSlots old = std::exchange(slots_, JsonSlots(slots));
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t h : old) {
      if (h == 0) continue;
      std::size_t i = position(h) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = h;
    }
  }

  JsonSlots slots_;
  std::size_t size_ = 0;  // hashes in slots_
  bool has_zero_ = false;
  std::uint64_t seed_;
};

// The keys of the hash a string is remembered by: zero, or where the run decides on what it may
// show (OBO), keys of the process's own, drawn at random: with keys anyone knows, two different
// strings of one hash can be written, and the second would be taken for the first and go
// undecided.
struct DedupeKeys {
  std::uint64_t k0 = 0, k1 = 0;
};
DedupeKeys random_dedupe_keys();

// The hash a string is remembered by: SipHash-1-3 with the keys (zero unless given) over its UTF-8
// bytes and one 0xFF byte.
std::uint64_t json_string_dedupe_hash(std::string_view text, DedupeKeys keys = {});
// The same of `n` texts into `out`: two at a time, so that the rounds of one fill the gaps the
// other's leave.
void json_string_dedupe_hashes(const std::string_view* texts, std::uint64_t* out, std::size_t n,
                               DedupeKeys keys = {});

// Values in order; object members in ascending key order; arrays, numbers, booleans and null
// yield nothing. Never fails.
std::vector<ExtractedString> extract_json_strings(const std::vector<nlohmann::json>& values, std::size_t min_length,
                                                  SeenStrings& seen);

// A string that passed the checks of hash_json_string, as that takes it (the views point where
// `value` and `path` do). `debug`: whether the processor's target wants debug records, when the
// caller knows it already (each call would ask otherwise). `plain`: the value is known to be in
// normal form but for white space at its ends (JsonProcessor::Stored::plain): it is not scanned
// again.
PickedString take_json_string(std::string_view value, std::string_view path);
PickedString take_json_string(std::string_view value, std::string_view path, bool debug, bool plain = false);

// One string: nothing when it is at most `min_length` bytes long or was seen before (it is
// remembered otherwise).
std::optional<ExtractedString> hash_json_string(std::string_view value, std::string_view path, std::size_t min_length,
                                                SeenStrings& seen);

}  // namespace vz::pipeline
