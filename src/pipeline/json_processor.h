// Streaming, tolerant JSON tokenizer: reads JSON text in blocks of any size and collects the
// values it meets under dotted paths ("user.name", "items.0.text").
//
// It never rejects malformed input: brackets and separators apply to whatever frame is open,
// unknown characters are skipped, bad literals are dropped. Values of at least
// `min_object_length` bytes are typed (booleans, null, integers, doubles, else strings) and
// kept in one map from path to value; a string that is itself a JSON document is also
// flattened into its long inner strings (nesting deeper than kMaxNestedDepth does not count
// as JSON). Open strings, escapes and characters split between blocks carry over whole.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/json_slots.h"

namespace vz::pipeline {

struct JsonProcessorError {
  std::size_t buffered = 0;
  std::size_t block = 0;
  std::size_t limit = 0;
  // "Buffer size limit exceeded: {} + {} > {}"
  std::string display() const;
};

class JsonProcessor {
 public:
  static constexpr std::size_t kDefaultMaxBufferSize = 1048576;
  static constexpr std::size_t kDefaultMinObjectLength = 64;
  // Nesting levels a string may hold and still be read as nested JSON.
  static constexpr int kMaxNestedDepth = 127;
  // Values nested deeper than this many arrays and objects are not kept; one warning per
  // processor says so.
  static constexpr std::size_t kMaxValueDepth = 512;
  // The frames the debug records of brackets show, innermost last.
  static constexpr std::size_t kStackFormFrames = 64;
  // A bare token this long or longer that the end of a block cuts is read as it stands, not held
  // back for the next block: no literal is that long, and a token held back is read again with
  // every block.
  static constexpr std::size_t kHeldTokenLimit = 4096;
  // With debug records, every token and every value writes some, each through the caller's
  // handlers, which may take long: the loops that write them give way at a stop point every so
  // many steps.
  static constexpr unsigned kDebugStopEvery = 16;

  // A run of a string value that stands in the block as it is: the value's bytes from `at` on
  // are `bytes`, which point into the block.
  struct Piece {
    std::size_t at;
    std::string_view bytes;
  };
  // An entry a block stored, as it is kept (valid until the next block). A string is `string`
  // (`is_view`: standing in its block as it is, else in the processor's copies), and `value` is
  // null then; every other value is `value`. `in_kept_block`: the kept value points into the block
  // (the string as it stands there, or its escaped form there). `in_block`: for a string value opened and closed in the block,
  // its runs between escapes, in order; else none.
  struct Stored {
    std::string_view path;
    const nlohmann::json* value;
    std::span<const Piece> in_block;
    bool is_string = false;
    bool is_view = false;
    bool in_kept_block = false;
    std::string_view string;
    // A string known to be ASCII without backslashes, slashes and control characters but line
    // feeds, none of which follows a space: normal form but for white space at its ends (not set
    // does not mean it is not).
    bool plain = false;
    nlohmann::json json() const { return value ? *value : nlohmann::json(std::string(string)); }
  };

  // Texts copied into large blocks that never move; a view into one stays valid while the arena
  // lives (moving it included).
  class TextArena {
   public:
    TextArena() = default;
    TextArena(TextArena&& other) noexcept { *this = std::move(other); }
    TextArena& operator=(TextArena&& other) noexcept {  // leaves `other` empty, fit for reuse
      blocks_ = std::exchange(other.blocks_, {});
      next_ = std::exchange(other.next_, nullptr);
      left_ = std::exchange(other.left_, 0);
      used_ = std::exchange(other.used_, 0);
      last_size_ = std::exchange(other.last_size_, 0);
      return *this;
    }
    std::string_view keep(std::string_view bytes);
    // The same of `head`, `sep` and `tail` joined.
    std::string_view keep(std::string_view head, std::string_view sep, std::string_view tail);
    // Bytes handed out so far.
    std::size_t used() const { return used_; }
    // Voids every view handed out; keeps the last block begun for the texts to come.
    void clear();

    // The size of an arena's next block after one of `last` bytes (0: none yet) for a text of
    // `need` bytes: blocks double from 1 KiB up to a quarter MiB, so that a small document costs
    // small blocks and a long one few blocks. The first is small enough for the allocator's
    // per-thread cache: a small call's blocks are then made and freed without its slow path.
    static std::size_t next_block_size(std::size_t last, std::size_t need) {
      const std::size_t grown = last == 0 ? kFirstBlock : std::min(kBlock, 2 * last);
      return std::max(grown, need);
    }

   private:
    static constexpr std::size_t kFirstBlock = 1024;
    static constexpr std::size_t kBlock = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t used_ = 0;
    std::size_t last_size_ = 0;  // of the last block begun
  };

  // The values kept: each path once (its text held once, in `paths`, shared with whoever keeps a
  // path's view), with its latest value, found by a hash of the path. A string value is a view:
  // into a block its reader keeps (the string as it stands there, or its escaped form, decoded
  // when built), or into copies of this store (which it compacts as replaced values pile up);
  // other values are JSON values of their own.
  class KeptValues {
   public:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    enum class Kind : std::uint8_t { Unset, View, Escaped, Copy, Other };
    struct Entry {
      std::string_view path;
      std::string_view text;       // View, Escaped (the text between the quotes), Copy
      std::uint32_t other = kNone;  // Other: index into others_
      Kind kind = Kind::Unset;
    };

    KeptValues();
    // The entry of the path, made (without a value) when new; `hash`: hash_of(path).
    std::uint32_t intern(std::string_view path) { return intern(path, hash_of(path)); }
    std::uint32_t intern(std::string_view path, std::uint32_t hash);
    static std::uint32_t hash_of(std::string_view path);
    // Hints that the path of this hash is about to be interned. (Always inlined: a call whose
    // only effect is a prefetch may be dropped otherwise.)
    [[gnu::always_inline]] void prefetch(std::uint32_t hash) const {
      if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    const Entry& at(std::uint32_t i) const { return entries_[i]; }
    std::string_view path(std::uint32_t i) const { return entries_[i].path; }
    // A copy of a string, for set_copy (it stays when not set).
    std::string_view copy(std::string_view text) { return copies_.keep(text); }
    void set_view(std::uint32_t i, std::string_view text) { set_text(i, text, Kind::View); }
    void set_copy(std::uint32_t i, std::string_view text) { set_text(i, text, Kind::Copy); }
    void set_escaped(std::uint32_t i, std::string_view escaped) { set_text(i, escaped, Kind::Escaped); }
    // The string value of an entry (View, Escaped, Copy).
    std::string string(std::uint32_t i) const;
    void set_other(std::uint32_t i, nlohmann::json value);
    const nlohmann::json& other(std::uint32_t i) const { return (*others_)[entries_[i].other]; }
    // Moves every copied string into fresh blocks when most of the copies' bytes belong to
    // values replaced since (or never kept): views of copies handed out before are void then.
    void compact();
    // Makes room for `n` paths (the index grows at most eightfold at once).
    void reserve(std::size_t n);
    // Paths interned (with a value or not).
    std::size_t paths() const { return entries_.size(); }
    // Entries holding a value.
    std::size_t size() const { return with_value_; }
    bool empty() const { return with_value_ == 0; }
    // The entries holding a value, by path in byte order.
    std::vector<std::uint32_t> sorted() const;
    // Keeps the path texts alive.
    std::shared_ptr<const void> path_keeper() const { return paths_; }

   private:
    void set_text(std::uint32_t i, std::string_view text, Kind kind);
    void grow() { rehash(std::max<std::size_t>(64, slots_.size() * 2)); }
    void rehash(std::size_t slots);

    std::shared_ptr<TextArena> paths_;
    TextArena copies_;
    std::size_t live_copies_ = 0;  // bytes of copies held by entries
    std::vector<Entry> entries_;
    // Open addressing: the path's hash in the high 32 bits, the entry's index + 1 in the low ones;
    // 0 when free.
    JsonSlots slots_;
    // Made with the first such value (a deque costs two allocations when made or moved from).
    // Stable: Stored::value points into it.
    std::unique_ptr<std::deque<nlohmann::json>> others_;
    std::size_t with_value_ = 0;
  };
  using KeptMap = KeptValues;

  explicit JsonProcessor(std::size_t max_buffer_size = kDefaultMaxBufferSize,
                         std::size_t min_object_length = kDefaultMinObjectLength);
  ~JsonProcessor();
  JsonProcessor(JsonProcessor&&) = default;
  JsonProcessor& operator=(JsonProcessor&&) = default;

  // Reads one block. Returns an empty list when the block completed no value; otherwise a list
  // holding one object with the entries this block stored (path -> value; an entry stored twice
  // holds its latest value; the object is empty when every value was too short). The whole map
  // of values kept so far is values(). A block longer than the maximum buffer size is refused
  // and changes nothing.
  tl::expected<std::vector<nlohmann::json>, JsonProcessorError> process_block(std::string_view block);
  // The same without the object of new entries: `stored` receives the entries this block stored,
  // in path order (each path once). Returns whether the block completed a value (process_block's
  // list is then not empty).
  tl::expected<bool, JsonProcessorError> process_block(std::string_view block, std::vector<Stored>& stored);
  // The same for a block the caller keeps in place until the values are built (take_kept): string
  // values standing in it whole are kept as views into it, not copied.
  tl::expected<bool, JsonProcessorError> process_kept_block(std::string_view block, std::vector<Stored>& stored);

  // A block read by read_tokens whose values are not stored yet: what store_tokens needs of it,
  // held apart from the processor so that the next block can be read meanwhile. Reused from
  // block to block.
 private:
  struct Pair;

 public:
  class TokenizedBlock {
   public:
    // Whether the block completed a value (as process_block returns).
    bool completed() const { return completed_; }
    // Whether the processor's log target wanted debug records when the block was read.
    bool debug() const { return debug_; }

   private:
    friend class JsonProcessor;
    std::vector<Pair> pairs_;
    std::vector<Piece> pieces_;
    TextArena copies_;
    bool completed_ = false;
    bool debug_ = false;
  };
  // process_kept_block (`kept`) or process_block in two halves, for a pipeline: read_tokens reads
  // the block into `out`; store_tokens stores its values into the kept map and gives `stored` as
  // process_block does. The halves of one block may run on different threads, and the tokens of
  // the blocks after it may be read while it is stored: blocks are stored in the order they were
  // read, each before anything else is asked of the kept values (values(), take_kept(),
  // reserve_values(), kept_paths(), path_keeper(), process_block), and one store at a time.
  // A block whose debug records are wanted takes process_block instead (see debug_wanted).
  tl::expected<bool, JsonProcessorError> read_tokens(std::string_view block, bool kept, TokenizedBlock& out);
  void store_tokens(TokenizedBlock& block, std::vector<Stored>& stored);
  // Whether the processor's log target wants debug records now.
  static bool debug_wanted();

  // Ends the input: reads a bare token the last block ended in (see end_input), logs what is left
  // unread and returns the final snapshot, a list holding the object of every kept value, or an
  // empty list when none was kept.
  std::vector<nlohmann::json> finish();
  // The input has ended: a bare token held back at the end of the last block is read as it stands
  // and its value kept (a literal: nothing to fingerprint). No block may come after.
  void end_input();

  // Every value kept so far, by path in byte order (a JSON object): the latest snapshot.
  const nlohmann::json& values() const;
  // Hands over every value kept, leaving none; for the end of a run.
  nlohmann::json take_values();
  // The same as they are kept (views into kept blocks among them), to be built by build_values.
  KeptMap take_kept() { values_stale_ = true; return std::exchange(kept_, KeptMap()); }
  // Keeps the texts of the kept paths (Stored::path) alive, as long as the caller holds it.
  std::shared_ptr<const void> path_keeper() const { return kept_.path_keeper(); }
  static nlohmann::json build_values(const KeptMap& kept);
  // Makes room for values at `n` paths in all.
  void reserve_values(std::size_t n) { kept_.reserve(n); }
  // Paths of the values kept so far.
  std::size_t kept_paths() const { return kept_.paths(); }
  // Bytes of input held back: an open token and an incomplete UTF-8 sequence.
  std::size_t buffered_bytes() const;
  std::uint64_t block_count() const { return block_count_; }
  // Whether the processor's log target wanted debug records when the latest block was read.
  bool logs_debug() const { return debug_; }
  // Whether a value stood deeper than kMaxValueDepth (and was not kept).
  bool skipped_too_deep() const { return warned_too_deep_; }

  // Where the content is to be hidden from whom may not see it: a literal that does not read is
  // named by its length in the warning (its text only in a debug record).
  void name_bad_literals_by_length(bool on) { bad_literals_by_length_ = on; }
  // Keeps, for each block, the values it read that a later value of the same block at the same
  // path replaced before they were stored (superseded(); see there).
  void keep_superseded(bool on) { keep_superseded_ = on; }
  // The values of the latest block (process_block, process_kept_block) that a later value of the
  // block at the same path replaced, when keep_superseded is on: each as a Stored entry (no
  // `in_block` runs; `value` null and `is_string` false for a value other than a string), valid
  // until the next block; among them the values that a key repeated inside a string holding JSON
  // replaced. The values a string holding JSON gives at its own path (a string that holds a JSON
  // string) are one value, the last of them stored: none of them is listed.
  const std::vector<Stored>& superseded() const { return superseded_; }

 private:
  enum class FrameKind : std::uint8_t { Array, Object };
  struct Frame {
    FrameKind kind;
    bool had_key = false;        // Array: a pending key was moved onto the path as it opened
    bool expecting_key = false;  // Object: the next string literal is a key
    std::uint64_t index = 0;     // Array: current element
  };
  // A value a block collected, at `path` (for the block only; `hash`: its hash in kept_ when the
  // value is long enough to keep); `text`: in the block (`is_view`) or a copy (in kept_, or for
  // the block only when `escaped` holds its escaped form in a kept block, or the value is too
  // short to keep).
  struct Pair {
    std::string_view path;
    std::uint32_t hash = 0;
    std::string_view text;
    bool is_view = false;
    std::size_t first_piece = 0, pieces = 0;  // its runs in pieces_ (see Stored)
    std::string_view escaped;
    bool plain = false;  // see Stored
    // Read for store_tokens: `text` is to be copied into kept_ (in the processor's copies) when
    // the block is stored, and `hash` is not set yet.
    bool copy_when_stored = false;
  };
  // A typed entry of a block on its way into kept_: a string (`text`, a view when `is_view`) or,
  // when `is_other`, `value`.
  struct Entry {
    std::uint32_t entry;
    std::string_view text;
    bool is_view = false;
    bool is_other = false;
    nlohmann::json value;
    std::size_t first_piece = 0, pieces = 0;
    std::string_view escaped;  // see Pair
    bool plain = false;
    // The value of the block it stands for: entries of one value share it (a string holding a
    // JSON string, and the strings that one holds in turn, at one path).
    std::uint32_t source = 0;
  };

  tl::expected<bool, JsonProcessorError> read_block(std::string_view block, std::vector<Stored>& stored);
  void decode(std::string_view block);
  void tokenize(std::vector<Pair>& pairs);
  std::size_t read_literal_run(std::size_t i);
  std::size_t read_escape(std::size_t i);
  void close_literal(std::vector<Pair>& pairs, std::size_t end, std::string_view text);
  std::size_t read_token(std::size_t i, std::vector<Pair>& pairs);
  void collect(std::vector<Pair>& pairs, std::string_view value, bool is_string, std::size_t pieces = 0,
               std::string_view escaped = {}, bool plain = false);
  void end_piece(std::size_t end, std::size_t read);
  // Counts and drops a value too short to be kept when nothing is logged of it (as collect would
  // drop it); false when collect has to see it.
  bool drop_short(std::size_t size) {
    if (debug_ || size >= min_object_length_ || stack_.size() > kMaxValueDepth) return false;
    ++pairs_collected_;
    has_pending_key_ = false;
    drop_pending_key();
    return true;
  }
  std::string current_path() const;
  void current_path_into(std::string& out) const;
  std::string stack_form() const;
  void store(std::vector<Pair>& pairs, const std::vector<Piece>& pieces, bool debug, std::vector<Stored>& stored);

  std::size_t max_buffer_size_;
  std::size_t min_object_length_;
  std::string text_;          // decoded text not yet consumed
  std::string carry_;         // incomplete UTF-8 sequence at the end of the last block
  std::string joined_;        // carry_ and the block, when a sequence was cut
  std::string_view src_;      // the text read during a block: text_, or the block itself
  bool src_is_text_ = false;
  bool src_is_block_ = false;  // src_ is the block itself, as given
  // The path of the open frames: its segments joined by dots, in one text.
  class PathText {
   public:
    bool empty() const { return starts_.empty(); }
    std::string_view text() const { return text_; }
    void push(std::string_view segment) {
      if (!starts_.empty()) text_ += '.';
      starts_.push_back(text_.size());
      text_.append(segment);
    }
    void pop() {
      const std::size_t start = starts_.back();
      starts_.pop_back();
      text_.resize(starts_.empty() ? 0 : start - 1);  // with the dot before the segment
    }
    void replace_back(std::string_view segment) {
      text_.resize(starts_.back());
      text_.append(segment);
    }

   private:
    std::string text_;
    std::vector<std::size_t> starts_;  // where each segment begins in text_
  };

  std::vector<Frame> stack_;
  PathText path_;
  bool in_literal_ = false;
  bool literal_is_key_ = false;
  bool escape_pending_ = false;
  std::string literal_;
  // The open literal began in the text being read and holds no escape yet: its text is not
  // copied into literal_ unless it meets an escape or the end of the text.
  bool literal_whole_ = false;
  bool literal_plain_ = false;  // the open literal's text so far is plain (see Stored)
  std::size_t literal_bytes_ = 0;  // input text of the open literal already consumed
  // The open literal's runs between escapes, while it stays in one block: they go to pieces_
  // from literal_first_piece_ on; the current run began at piece_from_ in src_.
  bool literal_pieces_ = false;
  std::size_t literal_first_piece_ = 0;
  std::size_t piece_from_ = 0;
  std::size_t literal_from_ = 0;  // where the open literal's text began in src_ (with literal_pieces_)
  std::vector<Piece> pieces_;  // of the current block
  bool has_pending_key_ = false;
  std::string pending_key_;
  // While a block is read, the pending key may instead be a view into the text being read.
  bool pending_key_in_src_ = false;
  std::string_view pending_key_view_;
  std::string_view pending_key() const { return pending_key_in_src_ ? pending_key_view_ : std::string_view(pending_key_); }
  void drop_pending_key() {
    pending_key_.clear();
    pending_key_in_src_ = false;
  }
  std::uint64_t block_count_ = 0;
  bool debug_ = false;  // debug records wanted during this block
  bool warned_too_deep_ = false;
  bool bad_literals_by_length_ = false;
  bool keep_superseded_ = false;
  std::vector<Stored> superseded_;
  std::size_t pairs_collected_ = 0;  // in this block, kept or not
  std::vector<Pair> pairs_;          // reused from block to block
  std::string path_buffer_;
  TextArena block_copies_;  // values' texts the kept store holds in their escaped form, and short ones
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> order_;  // entries_ by path, when they do not come so
  bool block_kept_ = false;  // the block being read stays in place: strings may be views into it
  // The block is read by read_tokens: its reading leaves kept_ alone (another thread may be
  // storing the block before it).
  bool store_later_ = false;
  // A bare token (a number, true, false, null) that the end of a block cuts is held back and read
  // with the next block, whole; the end of the input takes one that is left as it stands (see
  // kHeldTokenLimit).
  bool token_held_ = false;  // text_ begins with such a token
  bool input_ended_ = false;
  KeptMap kept_;
  mutable nlohmann::json values_ = nlohmann::json::object();  // kept_ built, when not stale
  mutable bool values_stale_ = false;
};

// The pairs of a string value: itself when at least `min_length` bytes long and, when it parses
// as a JSON document and depth > 0, those of its content (flatten_nested_value with depth - 1).
// Where an object of the document repeats a key, its last value stands; `with_replaced` adds the
// pairs of the values it replaced, each ahead of the pairs at the same path that replaced them.
std::vector<std::pair<std::string, std::string>> expand_nested_json(const std::string& path, const std::string& text,
                                                                    std::size_t min_length, int depth,
                                                                    bool with_replaced = false);

// The pairs of a parsed value: strings through expand_nested_json, array elements under
// "{path}.{index}", object members under "{path}.{key}" (the key alone at the top), and null,
// boolean and number leaves as their JSON text when that text is at least `min_length` long.
void flatten_nested_value(const nlohmann::json& value, const std::string& path, std::size_t min_length, int depth,
                          std::vector<std::pair<std::string, std::string>>& out, bool with_replaced = false);

// Number text as the module writes JSON numbers: integers in decimal; doubles in their shortest
// round-trip digits ("1.5", "1.0", "1e20", "1.5e-7"); "null" for NaN and infinities.
std::string json_number_text(const nlohmann::json& v);

// A text for log lines: unchanged below 78 bytes, else its first and last 40 characters
// around "..." (which overlap, or are the whole text twice, when it has at most 80).
std::string shorten_for_log(std::string_view text);

}  // namespace vz::pipeline
