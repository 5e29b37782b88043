// The fingerprint map: n-mer (u64) to the bytes of its chunk. Entries are kept densely in
// insertion order behind an open-addressing index (linear probing), so lookups touch one index
// slot and one entry, and walks and copies run over contiguous memory. Iteration order is the
// insertion order: the same for every walk of one map and of its copies.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vz::dava {

class FingerprintMap {
 public:
  using Entry = std::pair<uint64_t, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  FingerprintMap() = default;
  // A copy of `other` with room for `capacity` entries in total.
  FingerprintMap(const FingerprintMap& other, size_t capacity);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Makes room for n entries without rehashing.
  void reserve(size_t n);

  const std::string* find(uint64_t key) const;
  bool contains(uint64_t key) const { return find(key) != nullptr; }
  // Adds the entry unless the key is present (the present chunk stays); true when added.
  bool insert(uint64_t key, std::string value);
  void insert_or_assign(uint64_t key, std::string value);

  // Hints that `key` is about to be looked up (bulk inserts walk keys in hash-unrelated order).
  void prefetch(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash(key) & (slots_.size() - 1)]);
  }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The keys in iteration order.
  std::vector<uint64_t> keys() const;

 private:
  // An index slot: 0 when free, else (entry position + 1) in the low 32 bits and the key's
  // high hash bits above, so most mismatches are settled without touching the entry.
  static uint64_t hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return k;
  }
  // The slot holding `key`, or the free slot where it belongs.
  size_t probe(uint64_t key, uint64_t h) const;
  void rehash(size_t slots);
  void grow_for(size_t n);

  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;
};

}  // namespace vz::dava
