// Open-addressing tables keyed by 64-bit n-mers (or other 64-bit hashes).
//
// Entries live densely in insertion order; a power-of-two slot array (linear probing, load at
// most 1/2) finds them. A slot holds the entry's index plus one (0: empty) in its low half and
// the upper half of the key's slot hash in its high half, so probing rarely touches entries. The slot hash is seeded per table so that
// crafted keys cannot line up the probes of every table the same way. Iteration follows
// insertion order; callers must not give that order a meaning.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace vz::pipeline {

namespace detail {
inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline std::uint64_t next_table_seed() {
  static const std::uint64_t base = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  return mix64(base + counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed));
}
}  // namespace detail

template <class V>
class NmerMap {
 public:
  struct Entry {
    std::uint64_t key;
    V value;
  };
  using const_iterator = typename std::vector<Entry>::const_iterator;

  NmerMap() : seed_(detail::next_table_seed()) {}

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  void reserve(std::size_t n) {
    entries_.reserve(n);
    if (n * 2 > slots_.size()) rehash(n * 2);
  }

  void clear() {
    entries_.clear();
    slots_.clear();
  }

  // Hands the entries over in insertion order and releases the index; the table is left empty.
  std::vector<Entry> release() && {
    std::vector<std::uint64_t>().swap(slots_);
    return std::move(entries_);
  }

  const V* find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t h = hash_of(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask; ; i = (i + 1) & mask) {
      const std::uint64_t s = slots_[i];
      if (s == 0) return nullptr;
      if ((s >> 32) == (h >> 32) && entries_[index_of(s)].key == key) return &entries_[index_of(s)].value;
    }
  }
  bool contains(std::uint64_t key) const { return find(key) != nullptr; }

  // Starts fetching the slot where `key` is looked for first; a hint that changes nothing. A
  // batch of inserts into a large table waits on memory once instead of once per key when its
  // slots are fetched ahead. Always inlined: g++ takes a call whose only effect is a prefetch
  // for one without effect and drops it before it would inline it.
  [[gnu::always_inline]] void prefetch(std::uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::size_t>(hash_of(key)) & (slots_.size() - 1)]);
  }

  // Inserts the entry, or replaces the value of an existing key (its position stays).
  // Returns true when the key was new.
  bool insert_or_assign(std::uint64_t key, V value) {
    const std::uint64_t h = hash_of(key);
    std::uint64_t* slot = probe(key, h);
    if (*slot != 0) {
      entries_[index_of(*slot)].value = std::move(value);
      return false;
    }
    add(slot, key, h, std::move(value));
    return true;
  }

  // Inserts the entry only when the key is absent. Returns true when it was inserted.
  bool try_insert(std::uint64_t key, V value) {
    const std::uint64_t h = hash_of(key);
    std::uint64_t* slot = probe(key, h);
    if (*slot != 0) return false;
    add(slot, key, h, std::move(value));
    return true;
  }

 private:
  std::uint64_t hash_of(std::uint64_t key) const { return detail::mix64(key ^ seed_); }
  static std::size_t index_of(std::uint64_t slot) { return static_cast<std::size_t>((slot & 0xFFFFFFFFu) - 1); }
  static std::uint64_t slot_value(std::uint64_t h, std::size_t index) {
    return (h & 0xFFFFFFFF00000000ULL) | static_cast<std::uint64_t>(index + 1);
  }

  // The slot holding `key`, or the empty slot where it goes.
  std::uint64_t* probe(std::uint64_t key, std::uint64_t h) {
    if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask; ; i = (i + 1) & mask) {
      std::uint64_t& s = slots_[i];
      if (s == 0 || ((s >> 32) == (h >> 32) && entries_[index_of(s)].key == key)) return &s;
    }
  }

  void add(std::uint64_t* slot, std::uint64_t key, std::uint64_t h, V value) {
    *slot = slot_value(h, entries_.size());
    entries_.push_back(Entry{key, std::move(value)});
  }

  void rehash(std::size_t want) {
    std::size_t n = 16;
    while (n < want) n *= 2;
    slots_.assign(n, 0);
    const std::size_t mask = n - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      const std::uint64_t h = hash_of(entries_[e].key);
      std::size_t i = static_cast<std::size_t>(h) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot_value(h, e);
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::uint64_t> slots_;
  std::uint64_t seed_;
};

// A set of 64-bit hashes.
class NmerSet {
 public:
  std::size_t size() const { return map_.size(); }
  bool contains(std::uint64_t key) const { return map_.contains(key); }
  // Returns true when the key was not in the set before.
  bool insert(std::uint64_t key) { return map_.try_insert(key, Empty{}); }

 private:
  struct Empty {};
  NmerMap<Empty> map_;
};

}  // namespace vz::pipeline
