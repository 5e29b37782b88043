// The fingerprint map: n-mer (u64) to the bytes of its chunk. Entries are kept densely in
// insertion order behind an open-addressing index (linear probing), so lookups touch one index
// slot and one entry, and walks and copies run over contiguous memory. Iteration order is the
// insertion order: the same for every walk of one map and of its copies.
//
// A chunk is a view. Its bytes are either copied into storage of the map's own (insert,
// insert_or_assign: a few large buffers, not one allocation per chunk) or live in storage the map
// was told to keep (retain, then insert_view / insert_or_assign_view). Copies of a map share that
// storage, so every view stays valid as long as any map holding it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::dava {

namespace detail {
// Memory of 2 MiB or more mapped on its own, aligned and in 2 MiB pages where the system gives
// them; less from the heap. A large map's arrays are written in random order (the index) or
// filled fresh (the entries): in small pages that costs a fault for every 4 KiB and a missed
// translation for nearly every insert, more so the larger the input.
void* allocate_large_pages(std::size_t bytes);
void free_large_pages(void* p, std::size_t bytes);
// Whether allocate_large_pages(bytes) gives memory that reads as zero (fresh pages of its own).
bool large_pages_zeroed(std::size_t bytes);

template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large_pages(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_large_pages(p, n * sizeof(T)); }
  // An element made without a value is left as the memory holds it (resize() writes nothing).
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) { return true; }
};
}  // namespace detail

class FingerprintMap {
 public:
  using Entry = std::pair<uint64_t, std::string_view>;
  using const_iterator = std::vector<Entry, detail::LargePageAllocator<Entry>>::const_iterator;

  FingerprintMap() = default;
  // A copy of `other` with room for `capacity` entries in total.
  FingerprintMap(const FingerprintMap& other, size_t capacity);
  FingerprintMap(const FingerprintMap& other) : FingerprintMap(other, other.size()) {}
  FingerprintMap& operator=(const FingerprintMap& other);
  FingerprintMap(FingerprintMap&&) noexcept = default;
  FingerprintMap& operator=(FingerprintMap&&) noexcept = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Makes room for n entries without rehashing.
  void reserve(size_t n);

  const std::string_view* find(uint64_t key) const;
  bool contains(uint64_t key) const { return find(key) != nullptr; }
  // Adds the entry unless the key is present (the present chunk stays); true when added. The
  // bytes are copied into the map's own storage.
  bool insert(uint64_t key, std::string_view value);
  // Returns the entry's position in iteration order.
  size_t insert_or_assign(uint64_t key, std::string_view value);

  // Keeps `storage` alive as long as this map or a copy of it lives.
  void retain(std::shared_ptr<const void> storage);
  // The same without copying: `value` must point into storage given to retain() (of this map).
  bool insert_view(uint64_t key, std::string_view value);
  size_t insert_or_assign_view(uint64_t key, std::string_view value);  // the entry's position
  // Retains everything `other` keeps, so that its views may be inserted with the *_view calls.
  void retain_storage_of(const FingerprintMap& other);

  // Hints that `key` is about to be looked up (bulk inserts walk keys in hash-unrelated order).
  // Always inlined: g++ otherwise drops a call whose only effect is a prefetch.
  [[gnu::always_inline]] void prefetch(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash(key) & (slots_.size() - 1)]);
  }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The keys in iteration order.
  std::vector<uint64_t> keys() const;

 private:
  // An index slot: 0 when free, else (entry position + 1) in the bits of pos_mask_ (the index
  // has room for more slots than entries, so the position always fits) and the key's high hash
  // bits above them, so most mismatches are settled without touching the entry. Four bytes a
  // slot: an index at most three quarters full costs 5-11 bytes an entry, the entry itself 24.
  static uint64_t hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return k;
  }
  // The slot holding `key`, or the free slot where it belongs.
  size_t probe(uint64_t key, uint64_t h) const;
  uint32_t tag_of(uint64_t h) const { return static_cast<uint32_t>(h >> 32) & ~pos_mask_; }
  size_t position(uint32_t slot) const { return (slot & pos_mask_) - 1; }
  void rehash(size_t slots);
  void grow_for(size_t n);
  // A copy of `value` in the map's own storage.
  std::string_view copy_in(std::string_view value);

  std::vector<Entry, detail::LargePageAllocator<Entry>> entries_;
  std::vector<uint32_t, detail::LargePageAllocator<uint32_t>> slots_;
  uint32_t pos_mask_ = 0;  // slots_.size() - 1: the bits of a slot that hold a position
  std::vector<std::shared_ptr<const void>> storage_;
  // The free tail of the map's own current buffer (never shared with a copy: copies start anew).
  char* arena_next_ = nullptr;
  size_t arena_left_ = 0;
};

}  // namespace vz::dava
