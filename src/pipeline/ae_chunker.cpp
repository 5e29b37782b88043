#include "pipeline/ae_chunker.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/log.h"
#include "common/runtime.h"
#include "common/threads.h"
#include "dava/fingerprint_map.h"
#include "common/utf8.h"

namespace vz::pipeline {
namespace {
constexpr const char* kTarget = "voroved::ae_processor";
constexpr const char* kChunkerTarget = "streaming_core::ae_chunker";
// Bytes kept before the chunk start in a new segment, for the UTF-8 rule.
constexpr std::size_t kHistory = 3;
// Growth bound for segments made while streaming small blocks: one large page.
constexpr std::size_t kMaxGrowStep = std::size_t{2} << 20;
// Borrowed blocks shorter than this are copied whole rather than bridged to.
constexpr std::size_t kBridgeMin = 1024;
// The first step of a bridge, and the size of the segments bridges are cut from.
constexpr std::size_t kBridgeStep = 256;
constexpr std::size_t kBridgeSegment = 64 * 1024;
// A chunk open over more than this many bytes is not bridged (see feed).
constexpr std::size_t kBridgePendingMax = 16 * 1024;

// The first i in [from, to) with d[i] <= t, or `to`. Sixteen bytes at a time.
inline std::size_t find_le(const std::uint8_t* d, std::size_t from, std::size_t to, std::uint8_t t) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i tv = _mm_set1_epi8(static_cast<char>(t));
  for (; i + 16 <= to; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, tv), x));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#else
  while (i + 16 <= to && !utf8::any(utf8::load16(d + i) <= t)) i += 16;
#endif
  for (; i < to; ++i)
    if (d[i] <= t) return i;
  return to;
}

// Chunks cut but not yet in the map, inserted in cut order sixteen chunks behind the cutting:
// a chunk's table slot is fetched while the next chunks are scanned and hashed.
template <class Map>
class PendingChunks {
 public:
  explicit PendingChunks(Map& map) : map_(map) {}
  std::size_t size() const { return count_; }
  void add(const ChunkMap::Entry& e) {
    map_.prefetch(e.key);
    if (count_ == kAhead) {
      insert(items_[head_]);
      items_[head_] = e;
      head_ = (head_ + 1) % kAhead;
      return;
    }
    items_[(head_ + count_++) % kAhead] = e;
  }
  void flush() {
    for (; count_ > 0; --count_, head_ = (head_ + 1) % kAhead) insert(items_[head_]);
  }

 private:
  static constexpr std::size_t kAhead = 16;
  void insert(const ChunkMap::Entry& e) { map_.insert_or_assign(e.key, e.value); }
  Map& map_;
  ChunkMap::Entry items_[kAhead];
  std::size_t head_ = 0, count_ = 0;
};

inline bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Whether a cut at `c` (0 < c < end of input) keeps every UTF-8 sequence whole. `d[c - 3]`
// may be read only when c >= 3 in input offsets; `c_abs` is the cut's input offset.
inline bool cut_admitted(const std::uint8_t* d, std::size_t c, std::uint64_t c_abs) {
  if (is_continuation(d[c])) return false;
  const std::uint8_t b1 = d[c - 1];
  if (b1 >= 0xC0 && b1 <= 0xDF) return false;
  if (c_abs >= 2 && is_continuation(b1) && d[c - 2] >= 0xE0 && d[c - 2] <= 0xEF) return false;
  if (c_abs >= 3 && is_continuation(b1) && is_continuation(d[c - 2]) && d[c - 3] >= 0xF0 && d[c - 3] <= 0xF7)
    return false;
  return true;
}
// Tests positions p.. of the segment d[0..n) (`base`: input offset of d[0]; `m`: the minimum of
// the chunk so far, 256 when it is empty) and calls on_cut(end, p) for every cut at d[end].
// Returns the next position to test.
//
// Each step either moves past a byte larger than the chunk's minimum, or scans right from a new
// minimum to the first smaller byte (every position in between fails its window test because
// that smaller byte lies inside its window) or through the whole window (a cut). Every byte is
// looked at a bounded number of times.
template <class OnCut>
std::size_t scan_cuts(const std::uint8_t* d, std::size_t base, std::size_t n, std::size_t w, std::size_t p,
                      unsigned& m, OnCut&& on_cut) {
  while (p + w < n) {
    const std::uint8_t b = d[p];
    if (b > m) {
      // Positions holding bytes above the chunk's minimum fail: skip to the next one that may pass.
      p = find_le(d, p + 1, n - w, static_cast<std::uint8_t>(m));
      continue;
    }
    const std::size_t end = p + w;
    const std::size_t k = b == 0 ? end + 1 : find_le(d, p + 1, end + 1, static_cast<std::uint8_t>(b - 1));
    m = b;  // the minimum of the chunk up to the next position tested
    if (k <= end) {
      p = k;
      continue;
    }
    if (cut_admitted(d, end, base + end)) {
      on_cut(end, p);
      m = 256;
    }
    p = end;
  }
  return p;
}

// The n-mer of a chunk whose XXH3-64 is `hash`: the hash under the key mask.
std::uint64_t nmer_of(std::uint64_t hash, std::uint64_t mask) {
  const std::uint64_t nmer = hash & mask;
  if (nmer == 0)
    VZ_WARN(kTarget, "compute_hash: masked_hash is zero (hash={}, mask={}), may lead to hash collisions", hash, mask);
  return nmer;
}

// The n-mer of a chunk: its XXH3-64 under the key mask.
std::uint64_t chunk_nmer(std::string_view chunk, std::uint64_t mask) {
  return nmer_of(XXH3_64bits(chunk.data(), chunk.size()), mask);
}

// Scans from this many bytes on are cut into pieces scanned side by side, each at least this long.
constexpr std::size_t kScanInPiecesMinimum = 4 << 20;
constexpr std::size_t kScanPieceMinimum = 1 << 20;
constexpr std::size_t kScanMostPieces = 8;
// The stretch a piece's chain is followed on by in one step while it is matched to the next piece.
constexpr std::size_t kStitchStep = 4096;
// The chunks of a scan in pieces go to the map this many at a time between interruption points.
constexpr std::size_t kStopChunks = 1 << 16;
using runtime::kStopStep;

// scan_cuts over [p, n) in steps of kStopStep bytes, each followed by an interruption point: the
// cuts and the state it ends in are those of one call (each step goes on where the last ended, with
// its minimum, as the chain does in steps while a piece is matched).
template <class OnCut>
std::size_t scan_cuts_stoppable(const std::uint8_t* d, std::size_t base, std::size_t n, std::size_t w,
                                std::size_t p, unsigned& m, OnCut&& on_cut) {
  while (p + w < n) {
    p = scan_cuts(d, base, std::min(n, p + w + kStopStep), w, p, m, on_cut);
    runtime::stop_point();
  }
  return p;
}

// The cuts of one piece of a scan: the ends (segment offsets less the piece's start) and the
// XXH3-64 of each chunk after the piece's first cut; where the scan stopped. Once matched up, the
// true cuts are those the chain made before it met the piece's (`lead`), then the piece's own
// from `first` on.
struct PieceCuts {
  std::size_t from = 0;  // the piece's first position
  std::vector<std::uint32_t> ends;
  std::vector<std::uint64_t> hashes;  // hashes[i] of [ends[i - 1], ends[i]); of the first from the start known
  std::size_t next = 0;  // the next position to test
  unsigned min = 256;    // the chunk's minimum there
  std::size_t first = 0;
  std::vector<std::uint32_t> lead_ends;  // relative to `from` as well
  std::vector<std::uint64_t> lead_hashes;
  std::size_t end_at(std::size_t i) const { return from + ends[i]; }
  void release_cuts() {
    std::vector<std::uint32_t>().swap(ends);
    std::vector<std::uint64_t>().swap(hashes);
    std::vector<std::uint32_t>().swap(lead_ends);
    std::vector<std::uint64_t>().swap(lead_hashes);
  }
  std::size_t true_cuts() const { return lead_ends.size() + ends.size() - first; }
  // The last true cut; only when there is one.
  std::size_t last_cut() const { return ends.size() > first ? end_at(ends.size() - 1) : from + lead_ends.back(); }
};
}  // namespace

// The targets are looked up first: before that, a target the logging sink has not met yet counts as
// wanted, and a process's first run would take the slow way for records nobody wants.
bool ae_chunker_logs_calls() {
  return log::enabled_settled(log::Level::Debug, kTarget) || log::enabled_settled(log::Level::Info, kChunkerTarget);
}

void ae_chunks_of(std::string_view text, std::size_t window, std::uint32_t key_bits,
                  std::vector<ChunkMap::Entry>& out) {
  const std::size_t w = std::max<std::size_t>(window, 1);
  const std::uint64_t mask = key_mask_for_bits(key_bits);
  std::size_t start = 0;
  unsigned m = 256;
  scan_cuts(reinterpret_cast<const std::uint8_t*>(text.data()), 0, text.size(), w, 0, m,
            [&](std::size_t end, std::size_t) {
              const std::string_view chunk = text.substr(start, end - start);
              out.push_back({chunk_nmer(chunk, mask), chunk});
              start = end;
            });
  if (text.size() - start > w) {
    const std::string_view chunk = text.substr(start);
    out.push_back({chunk_nmer(chunk, mask), chunk});
  }
}

std::optional<BlockCuts> ae_block_cuts(std::string_view block, std::size_t window) {
  const std::size_t w = std::max<std::size_t>(window, 1);
  // A cut at c looks at the three bytes before it: with a window of three or more they lie in the
  // block, as the true scan sees them (where every such rule holds, c being at least the window).
  if (w < kHistory || block.size() >= (std::size_t{1} << 31)) return std::nullopt;
  BlockCuts cuts;
  cuts.window = w;
  cuts.size = block.size();
  const auto* d = reinterpret_cast<const std::uint8_t*>(block.data());
  cuts.ends.reserve(block.size() / std::max<std::size_t>(w, 64) + 16);
  cuts.hashes.reserve(cuts.ends.capacity());
  std::size_t prev = 0;
  unsigned m = 256;
  cuts.next = static_cast<std::uint32_t>(scan_cuts(d, 0, block.size(), w, 0, m, [&](std::size_t end, std::size_t) {
    cuts.ends.push_back(static_cast<std::uint32_t>(end));
    cuts.hashes.push_back(XXH3_64bits(d + prev, end - prev));
    prev = end;
  }));
  cuts.min = m;
  return cuts;
}

namespace {
// Bytes the chunker owns. A segment of 2 MiB or more is mapped on its own, aligned and in 2 MiB
// pages where the system gives them: a fresh buffer otherwise takes a page fault for every
// 4 KiB written, which costs about as much as chunking the bytes. The price: where the kernel
// compacts memory for such requests on the spot, a first touch can wait on that compaction.
class Segment {
 public:
  // A segment of at least `size` bytes; capacity() may be larger.
  explicit Segment(std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kLarge = std::size_t{2} << 20;
    if (size >= kLarge) {
      const std::size_t len = (size + kLarge - 1) & ~(kLarge - 1);
      void* raw = ::mmap(nullptr, len + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (raw != MAP_FAILED) {
        const auto at = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (at + kLarge - 1) & ~std::uintptr_t{kLarge - 1};
        if (aligned > at) ::munmap(raw, aligned - at);
        if (aligned - at < kLarge) ::munmap(reinterpret_cast<void*>(aligned + len), kLarge - (aligned - at));
        data_ = reinterpret_cast<std::uint8_t*>(aligned);
        ::madvise(data_, len, MADV_HUGEPAGE);  // a hint: small pages serve as well
        size_ = len;
        mapped_ = true;
        return;
      }
    }
#endif
    data_ = new std::uint8_t[size];
    size_ = size;
  }
  Segment(Segment&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(o.size_), mapped_(o.mapped_) {}
  Segment& operator=(Segment&&) = delete;
  ~Segment() {
    if (data_ == nullptr) return;
#if defined(__linux__)
    if (mapped_) {
      ::munmap(data_, size_);
      return;
    }
#endif
    delete[] data_;
  }

  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};
}  // namespace

struct AeChunker::Storage {
  std::vector<Segment> segments;
  std::vector<std::unique_ptr<Block>> blocks;  // input blocks kept whole
};

void ChunkMap::retain(const std::shared_ptr<const void>& storage) {
  if (!storage) return;
  for (const auto& s : storages_)
    if (s == storage) return;
  storages_.push_back(storage);
}

void ChunkMap::merge(const ChunkMap& other) {
  for (const auto& s : other.storages_) retain(s);
  for (const auto& e : other) map_.insert_or_assign(e.key, e.value);
}

std::uint64_t key_mask_for_bits(std::uint32_t key_bits) {
  if (key_bits == 64) return ~std::uint64_t{0};
  const unsigned k = key_bits % 64;
  return (std::uint64_t{1} << k) - 1;
}

AeChunker::AeChunker(std::size_t window, std::uint32_t key_bits)
    : window_(std::max<std::size_t>(window, 1)),
      mask_(key_mask_for_bits(key_bits)),
      storage_(std::make_shared<Storage>()) {}

// Whether a block may become the current segment as it is: only the first one can, since every
// cut lies before the end of the input and so bytes are pending once input has arrived.
bool AeChunker::can_adopt() const { return total_ == 0; }

void AeChunker::append(std::string_view block, Retain retain) {
  const auto* src = reinterpret_cast<const std::uint8_t*>(block.data());
  // Room left in our own segment: append in place.
  if (seg_owned_ != nullptr && (total_ - seg_begin_) + block.size() <= seg_cap_) {
    std::memcpy(seg_owned_ + (total_ - seg_begin_), src, block.size());
    total_ += block.size();
    return;
  }
  const std::uint64_t keep_from = pending_from();
  if (retain == Retain::Borrow && seg_ != nullptr && seg_owned_ == nullptr &&
      src == seg_ + (total_ - seg_begin_)) {
    // A borrowed block that goes on where the borrowed segment ends (blocks lent from one buffer):
    // the segment grows over it, both being lent for as long.
    seg_cap_ += block.size();
    total_ += block.size();
    return;
  }
  if (retain == Retain::Borrow && can_adopt()) {
    seg_ = src;
    seg_owned_ = nullptr;
    seg_begin_ = total_;
    seg_cap_ = block.size();
    total_ += block.size();
    return;
  }
  // A new segment holding the pending bytes and the block. The first segment is sized
  // exactly (a single block is the common case); later ones grow geometrically so that the
  // pending bytes are copied a bounded number of times.
  const std::size_t pending = static_cast<std::size_t>(total_ - keep_from);
  const std::size_t need = pending + block.size();
  // The new segment takes over all an own segment no chunk was cut from holds, so that one goes (a
  // chunk that runs over many blocks would otherwise stay in every segment it outgrew).
  const bool outgrown_unused = own_segment_uncut();
  if (in_bridge_segment()) bridge_used_ = bridge_cap_;  // outgrown: what it holds may fill it
  std::size_t cap = need;
  if (seg_ != nullptr) cap = std::max(2 * need, std::min(2 * seg_cap_, kMaxGrowStep));
  Segment fresh(cap);
  if (pending > 0) std::memcpy(fresh.data(), seg_ + (keep_from - seg_begin_), pending);
  std::memcpy(fresh.data() + pending, src, block.size());
  if (outgrown_unused) storage_->segments.pop_back();
  seg_owned_ = fresh.data();
  seg_ = seg_owned_;
  seg_begin_ = keep_from;
  seg_cap_ = fresh.capacity();
  seg_chunk_start_ = chunk_start_;
  storage_->segments.push_back(std::move(fresh));
  total_ += block.size();
}

ChunkMap::Entry AeChunker::cut(std::uint64_t end) {
  const auto length = static_cast<std::size_t>(end - chunk_start_);
  return cut_hashed(end, XXH3_64bits(seg_ + (chunk_start_ - seg_begin_), length));
}

ChunkMap::Entry AeChunker::cut_hashed(std::uint64_t end, std::uint64_t hash) {
  const std::string_view chunk(reinterpret_cast<const char*>(seg_ + (chunk_start_ - seg_begin_)),
                               static_cast<std::size_t>(end - chunk_start_));
  longest_cut_ = std::max<std::uint64_t>(longest_cut_, chunk.size());
  chunk_start_ = end;
  ++chunks_cut_;
  return ChunkMap::Entry{nmer_of(hash, mask_), chunk};
}

std::size_t AeChunker::expected_chunks(std::size_t bytes) const {
  // Enough chunks for their mean length to say what the input cuts like (within a few percent).
  constexpr std::uint64_t kSample = 256;
  if (chunks_cut_ < kSample) return 0;
  // An eighth above the mean, so that the table keeps its size while the input stays alike; but
  // never more than fit, every chunk being at least a window long (text comes close to that).
  const double per_byte = static_cast<double>(chunks_cut_) / static_cast<double>(chunk_start_);
  const auto likely = static_cast<std::size_t>(static_cast<double>(bytes) * per_byte * 1.125) + 16;
  return std::min(likely, bytes / window_ + 1);
}

namespace {
// The fingerprint map as the place cut chunks go: the chunker's storage is retained by it, so its
// chunks go in as views.
class FingerprintSink {
 public:
  explicit FingerprintSink(dava::FingerprintMap& map) : map_(map) {}
  std::size_t size() const { return map_.size(); }
  [[gnu::always_inline]] void prefetch(std::uint64_t nmer) const { map_.prefetch(nmer); }
  void insert_or_assign(std::uint64_t nmer, std::string_view chunk) { map_.insert_or_assign_view(nmer, chunk); }
  // Room asked for once per block: taken only for a step larger than the map (the map grows
  // geometrically on its own), so that blocks of a long input do not resize it one by one.
  void reserve(std::size_t n) {
    if (n > 2 * map_.size()) map_.reserve(n);
  }

 private:
  dava::FingerprintMap& map_;
};
}  // namespace

// A long stretch is scanned in pieces side by side. Each piece but the first starts as if a chunk
// had been cut right before it; where the chunk before truly ends is found after, by following the
// chain of true cuts from the piece before until it cuts where the piece cut too: from a common
// cut on, both scans are in the same state (the next position tested, no bytes in the chunk), so
// the rest of the piece's cuts are the true ones. A piece whose cuts the chain never meets is
// scanned again on the chain. The cuts are those of one scan from the start, in the same order.
template <class Sink>
std::optional<std::size_t> AeChunker::scan_in_pieces(Sink& sink) {
  const std::uint8_t* d = seg_;
  const std::size_t base = static_cast<std::size_t>(seg_begin_);
  const std::size_t n = static_cast<std::size_t>(total_) - base;
  const std::size_t w = window_;
  const std::size_t start = static_cast<std::size_t>(scan_) - base;
  const std::size_t count = pieces_for(n - start, kScanPieceMinimum, kScanMostPieces);
  const std::size_t span = (n - start) / count;
  // Pieces much longer than the window (a piece's scan reaches a window into the next), and
  // offsets within a piece that fit in 32 bits.
  if (count < 2 || span / 4 < w || span + w >= (std::size_t{1} << 31)) return std::nullopt;

  std::vector<PieceCuts> pieces(count);
  for (std::size_t k = 0; k < count; ++k) pieces[k].from = start + span * k;
  const std::size_t first_chunk = static_cast<std::size_t>(chunk_start_) - base;
  const unsigned first_min = chunk_min_;
  // Scans piece k (test positions up to the next piece's first) from (at, m) after a cut at
  // `chunk`, hashing every chunk whose start it knows.
  auto scan_piece = [&](PieceCuts& piece, std::size_t k, std::size_t at, unsigned m, std::size_t chunk) {
    const std::size_t limit = k + 1 == count ? n : std::min(n, pieces[k + 1].from + w);
    piece.ends.reserve((limit - at) / std::max<std::size_t>(w, 64) + 16);
    piece.hashes.reserve(piece.ends.capacity());
    std::size_t prev = chunk;
    piece.next = scan_cuts_stoppable(d, base, limit, w, at, m, [&](std::size_t end, std::size_t) {
      piece.ends.push_back(static_cast<std::uint32_t>(end - piece.from));
      piece.hashes.push_back(XXH3_64bits(d + prev, end - prev));
      prev = end;
    });
    piece.min = m;
  };
  const std::vector<std::exception_ptr> faults = on_threads(count, [&](std::size_t k) {
    PieceCuts& piece = pieces[k];
    if (k == 0) {
      scan_piece(piece, 0, start, first_min, first_chunk);
    } else {
      scan_piece(piece, k, piece.from, 256, piece.from);
    }
  });
  for (const std::exception_ptr& fault : faults)
    if (fault) return std::nullopt;  // no room for the cuts: one scan the usual way

  // Follows the true chain from the end of piece k - 1 into piece k, then keeps piece k's cuts
  // from the first one the chain meets.
  for (std::size_t k = 1; k < count; ++k) {
    const PieceCuts& before = pieces[k - 1];
    PieceCuts& piece = pieces[k];
    const std::size_t limit = k + 1 == count ? n : std::min(n, pieces[k + 1].from + w);
    // The chunk open at the end of piece k - 1 starts at the last true cut so far.
    std::size_t chunk = first_chunk;
    for (std::size_t j = k; j-- > 0;) {
      if (pieces[j].true_cuts() > 0) {
        chunk = pieces[j].last_cut();
        break;
      }
    }
    std::size_t at = before.next;
    unsigned m = before.min;
    std::size_t met = piece.ends.size();  // index in piece.ends of the cut the chain met
    std::size_t j = 0;
    std::size_t prev = chunk;
    for (std::size_t steps = 1; met == piece.ends.size() && at + w < limit; ++steps) {
      // A chain that does not meet the piece soon runs through it (content that cuts by where a
      // scan starts, such as a run of one byte): it stops as a scan does.
      if (steps % (kStopStep / kStitchStep) == 0) runtime::stop_point();
      const std::size_t step_limit = std::min(limit, at + w + kStitchStep);
      at = scan_cuts(d, base, step_limit, w, at, m, [&](std::size_t end, std::size_t) {
        if (met != piece.ends.size()) return;
        while (j < piece.ends.size() && piece.end_at(j) < end) ++j;
        if (j < piece.ends.size() && piece.end_at(j) == end) {
          met = j;
          return;
        }
        piece.lead_ends.push_back(static_cast<std::uint32_t>(end - piece.from));
        piece.lead_hashes.push_back(XXH3_64bits(d + prev, end - prev));
        prev = end;
      });
    }
    piece.first = met;
    if (met == piece.ends.size()) {  // the chain went through the piece: its own scan goes
      piece.next = at;
      piece.min = m;
    } else {
      piece.hashes[met] = XXH3_64bits(d + prev, piece.end_at(met) - prev);  // the chunk that ends there
    }
  }

  std::size_t cut_count = 0;
  for (const PieceCuts& piece : pieces) cut_count += piece.true_cuts();
  sink.reserve(sink.size() + cut_count);
  PendingChunks<Sink> pending(sink);
  std::size_t added = 0;
  const auto add = [&](std::size_t end, std::uint64_t hash) {
    pending.add(cut_hashed(end, hash));
    if (++added % kStopChunks == 0) runtime::stop_point();
  };
  for (PieceCuts& piece : pieces) {
    for (std::size_t i = 0; i < piece.lead_ends.size(); ++i) {
      add(base + piece.from + piece.lead_ends[i], piece.lead_hashes[i]);
    }
    for (std::size_t i = piece.first; i < piece.ends.size(); ++i) add(base + piece.end_at(i), piece.hashes[i]);
    // A piece's cuts go as soon as they are taken: the map fills while they would otherwise all
    // stay, a tenth of the text's size for text that cuts often.
    piece.release_cuts();
  }
  pending.flush();
  scan_ = base + pieces.back().next;
  chunk_min_ = pieces.back().min;
  return cut_count;
}

template <class Sink>
std::size_t AeChunker::scan_into(Sink& sink) {
  if (static_cast<std::size_t>(total_ - scan_) >= kScanInPiecesMinimum) {
    if (const auto cut_count = scan_in_pieces(sink)) return *cut_count;
  }
  PendingChunks<Sink> pending(sink);
  std::size_t cut_count = 0;
  bool reserved = false;
  // Offsets relative to the segment.
  const std::uint8_t* d = seg_;
  const std::size_t base = static_cast<std::size_t>(seg_begin_);
  const std::size_t n = static_cast<std::size_t>(total_) - base;
  const std::size_t w = window_;
  std::size_t p = static_cast<std::size_t>(scan_) - base;
  unsigned m = chunk_min_;
  p = scan_cuts_stoppable(d, base, n, w, p, m, [&](std::size_t end, std::size_t at) {
    // Room for the rest of the block once the chunks so far tell how long they run; an input
    // that changes its ways makes the table grow.
    if (!reserved) {
      if (const std::size_t more = expected_chunks(n - at)) {
        sink.reserve(sink.size() + pending.size() + more);
        reserved = true;
      }
    }
    pending.add(cut(base + end));
    ++cut_count;
  });
  pending.flush();
  scan_ = base + p;
  chunk_min_ = m;
  return cut_count;
}

template <class Sink>
std::size_t AeChunker::scan_with_cuts(Sink& sink, const BlockCuts& cuts, std::uint64_t at) {
  if (cuts.window != window_ || at + cuts.size != total_ || cuts.ends.size() != cuts.hashes.size() ||
      total_ - scan_ >= kScanInPiecesMinimum) {
    return scan_into(sink);
  }
  const std::uint8_t* d = seg_;
  const std::size_t base = static_cast<std::size_t>(seg_begin_);
  const std::size_t n = static_cast<std::size_t>(total_) - base;
  const std::size_t w = window_;
  constexpr std::size_t kNone = ~std::size_t{0};
  // The index after the block's cut that ends at input offset `end`, or kNone when it has none
  // there. Asked for ascending offsets only.
  std::size_t j = 0;
  const auto after_cut_at = [&](std::uint64_t end) -> std::size_t {
    if (end < at) return kNone;
    const std::uint64_t rel = end - at;
    while (j < cuts.ends.size() && cuts.ends[j] < rel) ++j;
    return j < cuts.ends.size() && cuts.ends[j] == rel ? j + 1 : kNone;
  };
  // From a cut both scans make on, they test the same positions in the same state on the same
  // bytes up to the same end: the block's cuts after it are the true ones. A scan that starts with
  // the block (the input's first) is in the block's state from the start.
  std::size_t from = chunk_start_ == at && scan_ == at && chunk_min_ == 256 ? 0 : after_cut_at(chunk_start_);
  PendingChunks<Sink> pending(sink);
  std::size_t cut_count = 0;
  std::size_t p = static_cast<std::size_t>(scan_) - base;
  unsigned m = chunk_min_;
  while (from == kNone && p + w < n) {
    const std::size_t step_limit = std::min(n, p + w + kStitchStep);
    p = scan_cuts(d, base, step_limit, w, p, m, [&](std::size_t end, std::size_t) {
      if (from != kNone) return;
      pending.add(cut(base + end));
      ++cut_count;
      from = after_cut_at(base + end);
    });
  }
  if (from == kNone) {  // the scan went through the block on its own
    pending.flush();
    scan_ = base + p;
    chunk_min_ = m;
    return cut_count;
  }
  pending.flush();
  sink.reserve(sink.size() + (cuts.ends.size() - from));
  for (std::size_t i = from; i < cuts.ends.size(); ++i) {
    pending.add(cut_hashed(at + cuts.ends[i], cuts.hashes[i]));
    ++cut_count;
  }
  pending.flush();
  scan_ = at + cuts.next;
  chunk_min_ = cuts.min;
  return cut_count;
}

bool AeChunker::continues_borrowed(std::string_view block) const {
  return seg_ != nullptr && seg_owned_ == nullptr &&
         reinterpret_cast<const std::uint8_t*>(block.data()) == seg_ + (total_ - seg_begin_);
}

template <class Sink>
std::size_t AeChunker::feed(std::string_view block, Retain retain, Sink& sink, const BlockCuts* cuts) {
  // Bytes left to scan later (see process_into) are scanned first, unless the block goes on from
  // them: they are not copied along into a new segment.
  std::size_t deferred_cuts = 0;
  if (total_ - scan_ > window_ && !continues_borrowed(block)) deferred_cuts = scan_into(sink);
  return deferred_cuts + feed_scanned(block, retain, sink, cuts);
}

template <class Sink>
std::size_t AeChunker::feed_scanned(std::string_view block, Retain retain, Sink& sink, const BlockCuts* cuts) {
  // A long chunk still open (an input that cuts seldom) is not copied once more for every block:
  // it goes on in the chunker's storage, which grows geometrically.
  const std::uint64_t open_chunk = total_ - chunk_start_;
  if (retain == Retain::Copy || can_adopt() || continues_borrowed(block) || block.size() < kBridgeMin ||
      open_chunk > kBridgePendingMax) {
    append(block, retain);
    return cuts ? scan_with_cuts(sink, *cuts, total_ - block.size()) : scan_into(sink);
  }
  // A borrowed block apart from the bytes before it (a text moved by normalising, or lent from
  // elsewhere). The chunk running into it is joined in a small bridge: the pending bytes and the
  // block's start are copied, in growing steps, until a cut leaves every byte still needed inside
  // the block; from there on the block is borrowed where it is.
  const std::uint64_t start = total_;
  std::size_t cut_count = 0;
  std::size_t fed = 0;
  std::size_t step = kBridgeStep;
  open_bridge(block.substr(0, std::min(step, block.size())));
  fed = static_cast<std::size_t>(total_ - start);
  cut_count += scan_into(sink);
  while (chunk_start_ < start + kHistory && fed < block.size()) {
    step = std::min(2 * step, kMaxGrowStep);
    const std::string_view more = block.substr(fed, std::min(step, block.size() - fed));
    append(more, Retain::Copy);
    fed += more.size();
    cut_count += scan_into(sink);
  }
  close_bridge();
  if (fed == block.size()) return cut_count;
  // Every byte from kHistory before the chunk start on lies in the block: borrow it from there.
  seg_ = reinterpret_cast<const std::uint8_t*>(block.data());
  seg_owned_ = nullptr;
  seg_begin_ = start;
  seg_cap_ = fed;
  append(block.substr(fed), Retain::Borrow);
  return cut_count + (cuts ? scan_with_cuts(sink, *cuts, start) : scan_into(sink));
}

std::string_view AeChunker::pending() const {
  if (seg_ == nullptr || finished_) return {};
  const std::uint64_t keep_from = pending_from();
  return {reinterpret_cast<const char*>(seg_ + (keep_from - seg_begin_)), static_cast<std::size_t>(total_ - keep_from)};
}

void AeChunker::go_on_from(const char* copy) {
  if (seg_ == nullptr || finished_) return;
  const bool copied_unused = own_segment_uncut();  // all it holds is now in the copy
  close_bridge();  // what the bridge segment holds stays there
  const std::uint64_t keep_from = pending_from();
  seg_ = reinterpret_cast<const std::uint8_t*>(copy);
  seg_owned_ = nullptr;
  seg_begin_ = keep_from;
  seg_cap_ = static_cast<std::size_t>(total_ - keep_from);
  if (copied_unused) storage_->segments.pop_back();
}

// Where the bytes a block given next goes on from begin: the open chunk with the bytes before it
// the UTF-8 rule reads.
std::uint64_t AeChunker::pending_from() const { return chunk_start_ - std::min<std::uint64_t>(chunk_start_, kHistory); }

// A segment of our own (not the bridge) from which no chunk was cut holds nothing but the chunk
// still open, and no view points into it.
bool AeChunker::own_segment_uncut() const {
  return seg_owned_ != nullptr && !in_bridge_segment() && !storage_->segments.empty() &&
         storage_->segments.back().data() == seg_owned_ && seg_chunk_start_ == chunk_start_;
}

bool AeChunker::in_bridge_segment() const {
  return seg_owned_ != nullptr && bridge_base_ != nullptr && seg_owned_ >= bridge_base_ &&
         seg_owned_ < bridge_base_ + bridge_cap_;
}

void AeChunker::open_bridge(std::string_view first) {
  // What the current segment holds of the bridge segment stays (chunks may point into it).
  if (in_bridge_segment()) {
    bridge_used_ = std::max(bridge_used_, static_cast<std::size_t>(seg_owned_ - bridge_base_) +
                                              static_cast<std::size_t>(total_ - seg_begin_));
  }
  const std::uint64_t keep_from = pending_from();
  const std::size_t pending = static_cast<std::size_t>(total_ - keep_from);
  const std::size_t need = pending + first.size();
  if (bridge_base_ == nullptr || bridge_cap_ - bridge_used_ < need) {
    Segment fresh(std::max(need, kBridgeSegment));
    bridge_base_ = fresh.data();
    bridge_cap_ = fresh.capacity();
    bridge_used_ = 0;
    storage_->segments.push_back(std::move(fresh));
  }
  std::uint8_t* const dst = bridge_base_ + bridge_used_;
  if (pending > 0) std::memcpy(dst, seg_ + (keep_from - seg_begin_), pending);
  std::memcpy(dst + pending, first.data(), first.size());
  seg_owned_ = dst;
  seg_ = dst;
  seg_begin_ = keep_from;
  seg_cap_ = bridge_cap_ - bridge_used_;
  total_ += first.size();
}

void AeChunker::close_bridge() {
  // The bridge keeps what it holds (chunks point into it); the rest of its segment serves the next.
  if (in_bridge_segment()) {
    bridge_used_ = std::max(bridge_used_, static_cast<std::size_t>(seg_owned_ - bridge_base_) +
                                              static_cast<std::size_t>(total_ - seg_begin_));
  }
}

std::size_t AeChunker::process_into(std::string_view block, Retain retain, dava::FingerprintMap& into,
                                    const BlockCuts* cuts) {
  VZ_DEBUG(kTarget, "Processing AE chunk of size: {}", block.size());
  VZ_DEBUG(kChunkerTarget, "AE processor started processing chunk");
  if (block.empty()) {
    VZ_WARN(kChunkerTarget, "Empty chunk provided to AE processor");
    return 0;
  }
  if (finished_) return 0;
  FingerprintSink sink(into);
  // Borrowed blocks that go on one after the other (a file's blocks lent from its copy) are
  // scanned once they add up to a stretch long enough to scan in pieces (or by the next block
  // that does not go on, or by finish()); one whose cuts were worked out ahead takes those now.
  std::size_t cut_count = 0;
  if (retain == Retain::Borrow && continues_borrowed(block) && cuts == nullptr) {
    append(block, retain);
    if (total_ - scan_ >= kScanInPiecesMinimum) cut_count = scan_into(sink);
  } else {
    cut_count = feed(block, retain, sink, cuts);
  }
  if (cut_count > 0) into.retain(storage_);
  return cut_count;
}

std::optional<ChunkMap> AeChunker::process(std::string_view block, Retain retain) {
  VZ_DEBUG(kTarget, "Processing AE chunk of size: {}", block.size());
  VZ_DEBUG(kChunkerTarget, "AE processor started processing chunk");
  if (block.empty()) {
    VZ_WARN(kChunkerTarget, "Empty chunk provided to AE processor");
    return std::nullopt;
  }
  if (finished_) return std::nullopt;
  ChunkMap map;
  feed(block, retain, map);
  if (map.empty()) {
    VZ_DEBUG(kTarget, "AE processing completed, no chunks produced");
    return std::nullopt;
  }
  map.retain(storage_);
  VZ_DEBUG(kTarget, "AE processing completed, returning {} chunks", map.size());
  VZ_INFO(kChunkerTarget, "AE processor completed successfully with {} chunks", map.size());
  return map;
}

std::optional<ChunkMap> AeChunker::process(Block block) {
  constexpr std::size_t kAdoptMin = 4096;
  if (block.size() < kAdoptMin || finished_ || !can_adopt()) return process(block.data(), Retain::Copy);
  auto kept = std::make_unique<Block>(std::move(block));
  const std::string_view data = kept->data();
  storage_->blocks.push_back(std::move(kept));
  return process(data, Retain::Borrow);
}

std::optional<ChunkMap> AeChunker::finish() {
  if (finished_) return std::nullopt;
  finished_ = true;
  ChunkMap map;
  if (total_ - scan_ > window_) scan_into(map);  // bytes left to scan later
  if (total_ > chunk_start_ && total_ - chunk_start_ > window_) {
    const ChunkMap::Entry tail = cut(total_);
    map.insert_or_assign(tail.key, tail.value);
  }
  if (map.empty()) return std::nullopt;
  map.retain(storage_);
  return map;
}

}  // namespace vz::pipeline
