// Block intake: takes each block of the input into the run. It keeps every block as read (owned
// blocks moved in, views kept with their keepers), digests them with SHA-256 (on a helper thread
// once the input has grown large), normalises text blocks, and at the end hands over the digest,
// the blocks as read and the blocks as processed.
//
// The blocks of a text run read in many blocks are processed apart, each into a text of its own;
// a chunk that runs over many of them would have to be copied into one piece by the chunker, next
// to those texts. So where chunks run long, once a block's text differs from the block as read,
// the blocks as processed go one after the other into one stretch of memory (ProcessedStretch),
// which the chunker borrows as one piece and the list of processed blocks shares: the text as
// processed is held once. A block whose cuts were worked out ahead shows where its chunks end: it
// goes to the stretch only while a chunk runs long over it; where chunks are short again, blocks
// keep texts of their own (bridged by the chunker at little cost), and a chunk that runs long
// again begins the stretch anew, in the same mapping, with the chunker's bytes of that chunk so far.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dava/results.h"
#include "pipeline/block_source.h"
#include "pipeline/errors.h"
#include "pipeline/run_context.h"
#include "pipeline/sha256.h"

namespace vz::pipeline {


// One block as taken in.
struct IntakeBlock {
  std::string_view raw;                // the block as read
  std::shared_ptr<const void> keeper;  // keeps `raw` alive beyond the run, when it can (or `text`,
                                       // when that lies in a file's contiguous copy or in the
                                       // processed stretch)
  std::string_view text;               // the block as processed (`raw` when normalising changed nothing)
  bool normalized = false;             // `text` is a normalised copy, not `raw`
  bool kept = false;                   // `raw` stays where it is for the whole run (kept or borrowed)
  // `text` is normalised and its bytes stay in place: processed_list()'s list then holds them
  // (shared), so chunks may point into it while that list is kept.
  bool lendable = false;
  // The chunker's cuts of `text` scanned on its own, worked out ahead with the block, when they were.
  std::shared_ptr<const BlockCuts> cuts;
};

class BlockIntake {
 public:
  explicit BlockIntake(RunContext& ctx);
  ~BlockIntake();
  BlockIntake(const BlockIntake&) = delete;
  BlockIntake& operator=(const BlockIntake&) = delete;

  // The size of a text or bytes input as its source foresees it. Once the start of a long input
  // has shown how many chunks its bytes give, the fingerprint map gets room for the whole input at
  // once instead of growing (and rehashing) step by step. (A JSON document's values are chunked
  // by its value stage, which judges the room for them.)
  void expect_bytes(std::optional<std::uint64_t> total) { expected_bytes_ = size_hint_ = total; }

  // Takes the next block in (counting it in the context).
  IntakeBlock take(Block block);

  // Whether the blocks of a text run may be normalised ahead, side by side (see prepare): none of
  // the run's debug records, nor the normaliser's, the hasher's or the chunker's records of each
  // block, is on. Call where no lock of the module is held.
  bool may_prepare() const;
  // Normalises `blocks`, the next blocks take() gets and in that order, side by side on threads of
  // their own; take() then uses what was worked out for each. The threads never log: the records
  // the normaliser writes for a block are held and written when take() takes it in, where working
  // it out there would write them. A block that faulted, or a long one (normalised in pieces on
  // its own), is left for take() to work out. For a text run only, after may_prepare().
  void prepare(const std::vector<Block>& blocks);
  // prepare() on a thread of its own, while the run goes on with the blocks prepared before:
  // `blocks` must stay where they are, unchanged, until finish_preparing() returns. When no thread
  // is to be had, prepares them here. At most one at a time.
  void start_preparing(const std::vector<Block>& blocks);
  // Waits for the blocks start_preparing() was given; take() then uses what was worked out for
  // them, after the blocks prepared before. Does nothing when none are being prepared.
  void finish_preparing();

  // Waits for the helper threads and gives the input's digest.
  tl::expected<Sha256Digest, ProcessorError> digest();
  // Every block as read, handed over. Call after digest().
  std::shared_ptr<const dava::BlockList> take_blocks_as_read();
  // The processed blocks as a list, `replaced` (block index -> text) put in place: the list of
  // blocks as read when no block differs from it.
  std::shared_ptr<const dava::BlockList> processed_list(const std::shared_ptr<const dava::BlockList>& source,
                                                        std::unordered_map<std::size_t, std::string> replaced);
  // The whole input as processed, joined. Call after digest().
  std::string processed_text() const;

 private:
  void reserve_for_expected();
  // What normalising a block gives (see take()), worked out ahead by prepare() or by take().
  struct Prepared;
  static Prepared work_out(std::string_view raw);
  std::vector<Prepared> prepared_;
  std::size_t prepared_next_ = 0;  // the entry of prepared_ for the next block taken
  // Works blocks out side by side; returns what it worked out, in their order.
  std::vector<Prepared> work_out_all(const std::vector<Block>& blocks);
  // Time the last blocks worked out took per byte, all threads together (nanoseconds; negative:
  // none yet): blocks that cost next to nothing (bytes that are not UTF-8, plain ASCII) are not
  // worth a thread each. Only work_out_all, one at a time, reads and writes it.
  double prepare_ns_per_byte_ = -1;
  std::size_t cheap_batches_ = 0;  // batches start_preparing was given
  void append_prepared(std::vector<Prepared> ahead);
  std::thread preparing_;                  // start_preparing's thread
  std::vector<Prepared> being_prepared_;  // what it works out
  std::size_t being_prepared_count_ = 0;  // for how many blocks
  // Block i as processed when it differs from the block as read.
  std::optional<std::string_view> processed_if_differs(std::size_t i) const;

  RunContext& ctx_;
  std::optional<std::uint64_t> expected_bytes_;
  // Lending from a file's contiguous copy (see lend_from_contiguous_copy).
  void lend_from_contiguous_copy(IntakeBlock& in, std::string_view contiguous,
                                 std::optional<std::string_view> trimmed,
                                 const std::shared_ptr<ContiguousCopy>& owner);
  bool lend_contiguous_ = true;
  std::shared_ptr<ContiguousCopy> lent_owner_;  // the copy lent from
  // Trimmed blocks whose text is taken from the copy: block index -> the text there.
  std::unordered_map<std::size_t, std::string_view> lent_processed_;
  // The processed stretch the blocks go to (null until a block's text first differs, and where
  // none is to be had), and whether one may still be made.
  struct ProcessedStretch;
  std::shared_ptr<ProcessedStretch> stretch_;
  bool stretch_allowed_ = true;
  // Blocks go to the stretch as they come (a block whose cuts show short chunks ends it; a long
  // chunk begins it anew).
  bool stretch_open_ = false;
  // The block's text put at the end of the processed stretch, made or renewed when needed; nothing
  // when it does not go there. `lent_from_copy`: the text lies in a file's contiguous copy. `cuts`:
  // the cuts of `text` worked out ahead, when they were.
  std::optional<dava::HeldBytes> to_stretch(std::string_view text, std::size_t raw_size, bool differs,
                                            bool lent_from_copy, const BlockCuts* cuts);
  // Whether the chunk a block of `size` bytes whose cuts are `cuts` leaves open at its end looks
  // long (with the start of the next block, when its cuts are at hand).
  bool chunk_runs_long(std::size_t size, const BlockCuts& cuts) const;
  std::optional<std::uint64_t> size_hint_;  // expect_bytes()'s, kept
  // Held bytes stay where they are when the lists grow: views of them stay valid.
  dava::BlockList source_;                                 // every block as read
  std::vector<std::optional<dava::HeldBytes>> processed_;  // a block as processed, when it differs
  // The hasher. Last, so that it is destroyed first: its thread reads the blocks.
  struct Helpers;
  std::unique_ptr<Helpers> helpers_;
};

}  // namespace vz::pipeline
