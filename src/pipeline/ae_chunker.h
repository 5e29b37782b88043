// AE (asymmetric extremum) content-defined chunker.
//
// A cut falls `window` bytes after a byte that is no larger than any byte of its chunk so
// far and than each of the `window` bytes after it; a cut that would split a UTF-8 sequence
// is refused and the chunk goes on. Each chunk's n-mer is its XXH3-64 hash (seed 0) masked to
// the key bits. The cuts do not depend on how the input is split into blocks.
//
// The chunker keeps every byte it has been given in segments that never move, so the chunks
// it returns are views into that storage: a ChunkMap holds a reference to the storage of every
// chunker it took chunks from, and its views stay valid as long as the map (or a copy of it,
// or the chunker) lives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pipeline/block_source.h"
#include "pipeline/nmer_table.h"

namespace vz::dava {
class FingerprintMap;
}

namespace vz::pipeline {

// The entries of a ChunkMap without its index, holding the same storage.
struct ChunkList {
  std::vector<NmerMap<std::string_view>::Entry> entries;
  std::vector<std::shared_ptr<const void>> storages;
};

// n-mer -> chunk bytes. A later chunk with the same n-mer replaces the earlier one.
class ChunkMap {
 public:
  using Entry = NmerMap<std::string_view>::Entry;
  using const_iterator = NmerMap<std::string_view>::const_iterator;

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const std::string_view* find(std::uint64_t nmer) const { return map_.find(nmer); }

  // Adds every entry of `other` (its entries replace equal n-mers) and keeps its storage alive.
  void merge(const ChunkMap& other);

  // Low-level insertion for the chunker: the view must point into storage kept by retain().
  void insert_or_assign(std::uint64_t nmer, std::string_view chunk) { map_.insert_or_assign(nmer, chunk); }
  [[gnu::always_inline]] void prefetch(std::uint64_t nmer) const { map_.prefetch(nmer); }
  void reserve(std::size_t n) { map_.reserve(n); }
  void retain(const std::shared_ptr<const void>& storage);
  // The storage the views point into (besides memory borrowed by the chunker's caller).
  const std::vector<std::shared_ptr<const void>>& storages() const { return storages_; }

  // The entries (in insertion order) and storage, freeing the index: for a map that is only
  // read through once more.
  ChunkList release() && { return ChunkList{std::move(map_).release(), std::move(storages_)}; }

 private:
  NmerMap<std::string_view> map_;
  std::vector<std::shared_ptr<const void>> storages_;
};

// The key mask for `key_bits`: all bits for 64, else the low (key_bits mod 64) bits.
std::uint64_t key_mask_for_bits(std::uint32_t key_bits);

// The chunks a fresh chunker cuts from one whole non-empty text (process, then finish), in cut
// order and with repeated n-mers kept, appended to `out` as views into the text. Unlike the
// chunker it writes no per-call log records (see ae_chunker_logs_calls).
void ae_chunks_of(std::string_view text, std::size_t window, std::uint32_t key_bits,
                  std::vector<ChunkMap::Entry>& out);
// The cuts a scan of one block finds on its own, as if a chunk had been cut right before it: worked
// out ahead (on another thread) for a block the chunker is given later, which then takes them
// over from the first cut its own scan shares with them (from there on both scans are alike).
struct BlockCuts {
  std::size_t window = 0;
  std::size_t size = 0;              // the block's length
  std::vector<std::uint32_t> ends;   // the cuts' ends, offsets in the block, ascending
  std::vector<std::uint64_t> hashes; // hashes[i]: XXH3-64 of [ends[i - 1], ends[i]) (of [0, ends[0]) for 0)
  std::uint32_t next = 0;            // the next position the scan would test
  unsigned min = 256;                // the open chunk's smallest byte there (256: none)
};
// The cuts of `block` scanned on its own with `window` (0 treated as 1); nothing for a window under
// three bytes (the UTF-8 rule would look before the block) or a block of 2 GiB or more. Never logs.
std::optional<BlockCuts> ae_block_cuts(std::string_view block, std::size_t window);

// Whether the chunker's per-call debug or info records would be written. It may ask the logging
// sink about its targets: only where no lock of the module is held.
bool ae_chunker_logs_calls();

class AeChunker {
 public:
  static constexpr std::size_t kDefaultWindow = 64;
  static constexpr std::uint32_t kDefaultKeyBits = 32;

  // How process() may keep a block: Copy copies it into the chunker's storage; Borrow lets
  // the chunker point into it without copying, the caller guaranteeing that the bytes stay
  // unchanged and alive as long as the chunker and every map holding its chunks. Borrowed blocks
  // that follow one another in memory (lent from one buffer) are kept as one piece.
  enum class Retain { Copy, Borrow };

  // A window of 0 is treated as 1.
  explicit AeChunker(std::size_t window = kDefaultWindow, std::uint32_t key_bits = kDefaultKeyBits);

  // Feeds one block; returns the chunks this block completes, or nothing when none was cut.
  // An empty block is logged and changes nothing.
  std::optional<ChunkMap> process(std::string_view block, Retain retain = Retain::Copy);

  // The same for an input block: a large block that starts a new chunk is kept as it is (no
  // copy); any other is copied and released.
  std::optional<ChunkMap> process(Block block);

  // Feeds one block like process(), but adds the chunks it completes straight to `into` (a later
  // chunk with the same n-mer replacing the earlier one), which then keeps the chunker's storage.
  // Returns how many chunks were cut. It writes none of process()'s records that count chunks:
  // only for callers that found ae_chunker_logs_calls() false. A borrowed block that goes on from
  // the one before, given without its `cuts`, may be left to scan with later ones (to scan a long
  // stretch in pieces): its chunks then come with a later call, or from finish(), in the same order.
  // `cuts`: ae_block_cuts() of this block with this chunker's window, worked out ahead, when at hand.
  std::size_t process_into(std::string_view block, Retain retain, dava::FingerprintMap& into,
                           const BlockCuts* cuts = nullptr);

  // Ends the input: returns the chunks of blocks left to scan later (see process_into), then the
  // rest after the last cut as one chunk when it is longer than the window; nothing when there is
  // neither. No UTF-8 rule applies at the end. Call once; later process() and finish() calls do
  // nothing.
  std::optional<ChunkMap> finish();

  std::size_t window() const { return window_; }
  std::uint64_t key_mask() const { return mask_; }
  std::uint64_t bytes_seen() const { return total_; }
  // The bytes cut into chunks so far (those left to scan later not among them).
  std::uint64_t bytes_cut() const { return chunk_start_; }
  // The bytes given since the last cut (scanned or not): the chunk open so far, at its longest.
  std::uint64_t open_chunk() const { return total_ - chunk_start_; }
  // The bytes a block given next goes on from: the open chunk with the few bytes before it that the
  // UTF-8 rule reads (empty before the first block and after finish()).
  std::string_view pending() const;
  // Goes on from `copy`, where the caller has put a copy of pending() that stays there, unchanged,
  // as long as the chunker and every map holding its chunks (as a borrowed block does): a borrowed
  // block that follows the copy in memory is then taken as one piece with it, not copied. Chunks
  // cut before keep pointing where they did.
  void go_on_from(const char* copy);
  // The longest chunk so far: cut, or open as far as it was scanned.
  std::uint64_t longest_chunk() const {
    return std::max(longest_cut_, scan_ > chunk_start_ ? scan_ - chunk_start_ : 0);
  }

 private:
  struct Storage;
  bool can_adopt() const;
  void append(std::string_view block, Retain retain);
  // Cuts the chunk [chunk start, end) (end > chunk start) and returns it with its n-mer.
  ChunkMap::Entry cut(std::uint64_t end);
  // The same for a chunk whose XXH3-64 is known.
  ChunkMap::Entry cut_hashed(std::uint64_t end, std::uint64_t hash);
  // Room for the chunks of `bytes` more input, judged by the chunks cut so far; 0 while too
  // few were cut to judge.
  std::size_t expected_chunks(std::size_t bytes) const;
  // Scans the input taken so far for cuts and adds their chunks to `sink` in cut order; returns
  // how many were cut.
  template <class Sink>
  std::size_t scan_into(Sink& sink);
  // scan_into once the input ends with a block whose cuts were worked out ahead (`cuts`, the block
  // starting at input offset `at`): the scan goes on until it cuts where they do, then takes theirs.
  template <class Sink>
  std::size_t scan_with_cuts(Sink& sink, const BlockCuts& cuts, std::uint64_t at);
  // scan_into for a long stretch, in pieces on threads of their own; nothing when it is not cut.
  template <class Sink>
  std::optional<std::size_t> scan_in_pieces(Sink& sink);
  // Appends a block and scans it (bridging to a borrowed block that does not go on from the
  // segment); returns how many chunks were cut.
  template <class Sink>
  std::size_t feed(std::string_view block, Retain retain, Sink& sink, const BlockCuts* cuts = nullptr);
  // feed() once no bytes are left to scan later.
  template <class Sink>
  std::size_t feed_scanned(std::string_view block, Retain retain, Sink& sink, const BlockCuts* cuts);
  bool continues_borrowed(std::string_view block) const;
  // A bridge: the pending bytes and `first` copied into the bridge segment as the current segment.
  void open_bridge(std::string_view first);
  void close_bridge();
  bool in_bridge_segment() const;
  bool own_segment_uncut() const;
  std::uint64_t pending_from() const;

  std::size_t window_;
  std::uint64_t mask_;
  std::shared_ptr<Storage> storage_;
  // Current segment: it holds every byte from (at least) the chunk start to the end of input,
  // plus up to three bytes before the chunk start for the UTF-8 rule.
  const std::uint8_t* seg_ = nullptr;
  std::uint8_t* seg_owned_ = nullptr;  // == seg_ when the segment is ours and can take appends
  std::uint64_t seg_chunk_start_ = 0;  // the chunk start when append() made the segment of our own
  std::uint64_t seg_begin_ = 0;        // input offset of seg_[0]
  std::size_t seg_cap_ = 0;
  std::uint64_t total_ = 0;        // bytes received
  std::uint64_t scan_ = 0;         // next position to test
  std::uint64_t chunk_start_ = 0;  // start of the chunk not cut yet
  unsigned chunk_min_ = 256;       // smallest byte in [chunk_start_, scan_); 256 when empty
  std::uint64_t chunks_cut_ = 0;   // chunks cut from [0, chunk_start_)
  std::uint64_t longest_cut_ = 0;  // the longest of them
  bool finished_ = false;
  // The segment bridges are copied into, and how much of it they hold.
  std::uint8_t* bridge_base_ = nullptr;
  std::size_t bridge_cap_ = 0;
  std::size_t bridge_used_ = 0;
};

}  // namespace vz::pipeline
