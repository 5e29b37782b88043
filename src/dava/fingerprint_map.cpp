/*
 * Keeps entries in a dense array in insertion order and finds them through a separate index of
 * 32-bit slots, with linear probing. Inserts make room in the index first, then probe, then append
 * the entry and write its position into the free slot found. Chunk bytes live in shared buffers
 * that storage_ keeps alive, so copying a map copies views and not bytes. Both arrays get their
 * memory from the large-page functions, whose size threshold also decides whether a new index must
 * be cleared.
 */
#include "dava/fingerprint_map.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace vz::dava {

namespace detail {
namespace {
constexpr std::size_t kLargePage = std::size_t{2} << 20;
// Rounds up to whole large pages, so 3 MiB becomes 4 MiB. Allocation and release must both use it
// to agree on the mapped length.
std::size_t large_length(std::size_t bytes) { return (bytes + kLargePage - 1) & ~(kLargePage - 1); }
}  // namespace

void* allocate_large_pages(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargePage) {
    const std::size_t len = large_length(bytes);
    // One large page more than needed, so that an aligned range of len bytes fits wherever the
    // mapping starts.
    void* raw = ::mmap(nullptr, len + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    // Aligned to a large page: the rest of the mapping on either side goes back.
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    // If the mapping starts 0.5 MiB past a boundary, 1.5 MiB goes back in front and 0.5 MiB
    // behind.
    const std::uintptr_t aligned = (at + kLargePage - 1) & ~std::uintptr_t{kLargePage - 1};
    if (aligned > at) ::munmap(raw, aligned - at);
    if (aligned - at < kLargePage) ::munmap(reinterpret_cast<void*>(aligned + len), kLargePage - (aligned - at));
    ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);  // a hint: small pages serve as well
    return reinterpret_cast<void*>(aligned);
  }
#endif
  return ::operator new(bytes);
}

bool large_pages_zeroed(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  return bytes >= kLargePage;
#else
  (void)bytes;
  return false;
#endif
}

// `bytes` must be the count given at allocation: it alone decides between unmapping and the heap.
void free_large_pages(void* p, std::size_t bytes) {
  if (p == nullptr) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargePage) {
    ::munmap(p, large_length(bytes));
    return;
  }
#endif
  ::operator delete(p);
}
}  // namespace detail

// The arena pointers keep their empty defaults, so the copy never writes into the tail of a buffer
// it shares with `other`.
FingerprintMap::FingerprintMap(const FingerprintMap& other, size_t capacity) : storage_(other.storage_) {
  const size_t n = std::max(capacity, other.size());
  // Reserved before the assignment, which then fills this capacity instead of allocating a smaller
  // one.
  entries_.reserve(n);
  entries_ = other.entries_;
  slots_ = other.slots_;
  pos_mask_ = other.pos_mask_;
  grow_for(n);  // rebuilds the index only when the copied one is too small
}

FingerprintMap& FingerprintMap::operator=(const FingerprintMap& other) {
  if (this != &other) *this = FingerprintMap(other);
  return *this;
}

void FingerprintMap::retain(std::shared_ptr<const void> storage) {
  if (!storage) return;
  // Runs usually retain the same storage again and again: a look at the latest few suffices.
  const size_t n = storage_.size();
  // Looks at the last four at most; an older duplicate is merely held twice.
  for (size_t i = n; i > 0 && i + 4 > n; --i)
    if (storage_[i - 1] == storage) return;
  storage_.push_back(std::move(storage));
}

void FingerprintMap::retain_storage_of(const FingerprintMap& other) {
  if (&other == this) return;
  storage_.reserve(storage_.size() + other.storage_.size());
  for (const auto& s : other.storage_) retain(s);
}

std::string_view FingerprintMap::copy_in(std::string_view value) {
  if (value.empty()) return {};
  // The unused tail of the old buffer is given up, but storage_ still holds that buffer for
  // earlier views. A value above 256 KiB gets a buffer of exactly its size.
  if (value.size() > arena_left_) {
    constexpr size_t kArenaBlock = 256 * 1024;
    const size_t size = std::max(kArenaBlock, value.size());
    std::shared_ptr<char[]> buffer(new char[size]);  // not value-initialised: every byte is written before it is read
    arena_next_ = buffer.get();
    arena_left_ = size;
    storage_.push_back(std::move(buffer));
  }
  std::copy(value.begin(), value.end(), arena_next_);
  const std::string_view copy(arena_next_, value.size());
  arena_next_ += value.size();
  arena_left_ -= value.size();
  return copy;
}

// Needs a power-of-two slot count and at least one free slot, or the search for a missing key
// would not end; grow_for() sees to both.
size_t FingerprintMap::probe(uint64_t key, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = tag_of(h);
  size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0) return i;
    // With 16 slots the low 4 bits hold the position and the upper 28 the tag. Equal tags do not
    // prove equal keys, so the entry decides.
    if ((s & ~pos_mask_) == tag && entries_[position(s)].first == key) return i;
  }
}

void FingerprintMap::rehash(size_t slots) {
  if (slots > (size_t{1} << 32)) throw std::length_error("fingerprint map: more entries than its index can number");
  // A large index is made of fresh pages, which read as zero: written only where entries go (a
  // long input's index would otherwise be written twice over, the first time all at once).
  decltype(slots_)().swap(slots_);
  // The old capacity is gone, so this allocates anew; reused memory would still hold old slots
  // where the fill is skipped.
  slots_.resize(slots);
  if (!detail::large_pages_zeroed(slots * sizeof(uint32_t))) std::fill(slots_.begin(), slots_.end(), 0);
  pos_mask_ = static_cast<uint32_t>(slots - 1);
  const size_t mask = slots - 1;
  // Tags depend on pos_mask_, so they are made again from the keys. Keys are distinct, so the
  // first free slot will do without comparing.
  for (size_t pos = 0; pos < entries_.size(); ++pos) {
    const uint64_t h = hash(entries_[pos].first);
    size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = tag_of(h) | static_cast<uint32_t>(pos + 1);
  }
}

// Keeps the index at most 3/4 full for n entries.
void FingerprintMap::grow_for(size_t n) {
  // 16 slots serve 12 entries; the 13th doubles them to 32. The index never shrinks here.
  size_t cap = slots_.empty() ? 16 : slots_.size();
  while (n > cap / 4 * 3) cap *= 2;
  if (cap != slots_.size()) rehash(cap);
}

void FingerprintMap::reserve(size_t n) {
  entries_.reserve(n);
  grow_for(n);
}

const std::string_view* FingerprintMap::find(uint64_t key) const {
  // An empty map may have no slots at all, and probe() must not run on those.
  if (entries_.empty()) return nullptr;
  const uint32_t s = slots_[probe(key, hash(key))];
  return s != 0 ? &entries_[position(s)].second : nullptr;
}

bool FingerprintMap::insert_view(uint64_t key, std::string_view value) {
  // Must come before the probe: a rehash would make the slot number found worthless.
  grow_for(entries_.size() + 1);
  const uint64_t h = hash(key);
  const size_t i = probe(key, h);
  if (slots_[i] != 0) return false;
  entries_.emplace_back(key, value);
  // After the append, size() is the new entry's position plus one, the form a slot stores.
  slots_[i] = tag_of(h) | static_cast<uint32_t>(entries_.size());
  return true;
}

size_t FingerprintMap::insert_or_assign_view(uint64_t key, std::string_view value) {
  grow_for(entries_.size() + 1);
  const uint64_t h = hash(key);
  const size_t i = probe(key, h);
  if (slots_[i] != 0) {
    const size_t pos = position(slots_[i]);
    // Only the view changes; the entry keeps its place in the iteration order.
    entries_[pos].second = value;
    return pos;
  }
  entries_.emplace_back(key, value);
  slots_[i] = tag_of(h) | static_cast<uint32_t>(entries_.size());
  return entries_.size() - 1;
}

bool FingerprintMap::insert(uint64_t key, std::string_view value) {
  // Checked before copying, so a key already present uses up no buffer space.
  if (contains(key)) return false;
  return insert_view(key, copy_in(value));
}

size_t FingerprintMap::insert_or_assign(uint64_t key, std::string_view value) {
  // Copies even when the key is present; the replaced bytes stay in their buffer as long as a map
  // holds it.
  return insert_or_assign_view(key, copy_in(value));
}

std::vector<uint64_t> FingerprintMap::keys() const {
  std::vector<uint64_t> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

}  // namespace vz::dava
