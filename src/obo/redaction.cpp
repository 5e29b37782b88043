#include "obo/redaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>

#include "common/log.h"

namespace vz::obo {
namespace {

constexpr std::string_view kTarget = "voroved::obo_processor";

// The text after some replacements: the chunk's bytes that no replacement has covered ("alive"),
// and runs of inserted text. A run stands where the replacements that made it covered chunk bytes
// [x, y): those bytes are gone, and its text (markers, and whatever of them later needles left)
// stands in their place. Runs never touch: at least one alive byte lies between two runs. Runs are
// kept by x, which orders them as in the text.
//
// A place in the text is a Pos: an alive byte {offset, 0}, or byte q of the run at x {x, q + 1}.
// Pos order is text order, and {x, 0} stands just before the run at x.
struct Pos {
  std::size_t orig = 0;
  std::size_t sub = 0;
  friend bool operator<(const Pos& a, const Pos& b) { return a.orig != b.orig ? a.orig < b.orig : a.sub < b.sub; }
  friend bool operator==(const Pos& a, const Pos& b) = default;
};

struct Run {
  std::size_t y = 0;
  std::string text;
};
using Runs = std::map<std::size_t, Run>;

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Lengths of the chunk text next to a run by which the run is found: powers of two up to 32.
constexpr std::size_t kEdgeMax = 32;
std::size_t edge_len(std::size_t available) { return std::bit_floor(std::min(available, kEdgeMax)); }

// A hash of `len` bytes (a power of two, at most 32) and of the length.
std::uint64_t edge_key(const char* p, std::size_t len) {
  std::uint64_t h = len * 0x9E3779B97F4A7C15ULL;
  if (len < 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, len);
    h ^= v;
  } else {
    for (std::size_t i = 0; i < len; i += 8) h = (h ^ load8(p + i)) * 0xC2B2AE3D27D4EB4FULL + i;
  }
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ULL;
  return h ^ (h >> 29);
}

// A multimap from edge keys to chunk offsets. Entries are never removed: a run replaced since its
// entry was added is noticed when the offset is looked up.
class EdgeIndex {
 public:
  void add(std::uint64_t key, std::size_t value) {
    if (entries_.size() >= heads_.size()) grow();
    const std::size_t b = key >> shift_;
    entries_.push_back({key, value, heads_[b]});
    heads_[b] = static_cast<std::uint32_t>(entries_.size());
  }
  template <class F>
  void each(std::uint64_t key, F&& f) const {
    if (heads_.empty()) return;
    for (std::uint32_t e = heads_[key >> shift_]; e != 0; e = entries_[e - 1].next) {
      if (entries_[e - 1].key == key) f(entries_[e - 1].value);
    }
  }

 private:
  struct Entry {
    std::uint64_t key;
    std::size_t value;
    std::uint32_t next;  // index + 1 of the next entry in the bucket, 0 at the end
  };
  void grow() {
    const std::size_t n = heads_.empty() ? 256 : heads_.size() * 2;
    shift_ = 64 - std::countr_zero(n);
    heads_.assign(n, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::size_t b = entries_[i].key >> shift_;
      entries_[i].next = heads_[b];
      heads_[b] = static_cast<std::uint32_t>(i + 1);
    }
  }
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> heads_;
  int shift_ = 64;
};

// The first and the last bytes of run text by which a needle that runs into or out of a run is
// found.
constexpr std::size_t kEndBytes = 4;

class RunText {
 public:
  explicit RunText(std::string_view chunk) : chunk_(chunk), total_(chunk.size()) {}

  const Runs& runs() const { return runs_; }
  bool owned_byte(unsigned char c) const { return owned_bytes_[c]; }
  const std::vector<std::string>& heads() const { return heads_; }
  const std::vector<std::string>& tails() const { return tails_; }
  // The runs with at least `len` alive bytes before them (a power of two up to 32), by those bytes;
  // the same after them. Built when first asked for, from the runs made since.
  const EdgeIndex& before(std::size_t len) { return edges(before_[std::countr_zero(len)], len, true); }
  const EdgeIndex& after(std::size_t len) { return edges(after_[std::countr_zero(len)], len, false); }

  // Whether chunk bytes [o, o + len) are all alive.
  bool alive(std::size_t o, std::size_t len) const {
    auto it = runs_.upper_bound(o);
    if (it != runs_.end() && it->first < o + len) return false;
    return it == runs_.begin() || std::prev(it)->second.y <= o;
  }
  // The number of alive bytes just before the run at `it`, and just after it.
  std::size_t alive_before(Runs::const_iterator it) const {
    return it == runs_.begin() ? it->first : it->first - std::prev(it)->second.y;
  }
  std::size_t alive_after(Runs::const_iterator it) const {
    auto next = std::next(it);
    return (next == runs_.end() ? chunk_.size() : next->first) - it->second.y;
  }
  // The run after which chunk offset y is alive again, if any.
  Runs::const_iterator run_ending_at(std::size_t y) const {
    auto it = runs_.lower_bound(y);
    if (it == runs_.begin()) return runs_.end();
    --it;
    return it->second.y == y ? it : runs_.end();
  }

  // Whether `needle` stands at `at`; if so, `end` is where the match ends.
  bool matches_at(Pos at, std::string_view needle, Pos& end) const {
    std::size_t done = 0, o = at.orig;
    Runs::const_iterator next;
    if (at.sub == 0) {
      next = runs_.upper_bound(o);
      if (next != runs_.begin() && std::prev(next)->second.y > o) return false;
    } else {
      auto it = runs_.find(at.orig);
      if (it == runs_.end()) return false;
      const std::string& t = it->second.text;
      const std::size_t q = at.sub - 1;
      if (q >= t.size()) return false;
      const std::size_t m = std::min(t.size() - q, needle.size());
      if (std::memcmp(t.data() + q, needle.data(), m) != 0) return false;
      done = m;
      if (done == needle.size()) {
        end = q + m < t.size() ? Pos{it->first, q + m + 1} : Pos{it->second.y, 0};
        return true;
      }
      o = it->second.y;
      next = std::next(it);
    }
    for (;;) {
      const std::size_t seg_end = next == runs_.end() ? chunk_.size() : next->first;
      std::size_t m = std::min(seg_end - o, needle.size() - done);
      if (m != 0 && std::memcmp(chunk_.data() + o, needle.data() + done, m) != 0) return false;
      done += m;
      o += m;
      if (done == needle.size()) {
        end = Pos{o, 0};
        return true;
      }
      if (next == runs_.end()) return false;
      const std::string& t = next->second.text;
      m = std::min(t.size(), needle.size() - done);
      if (std::memcmp(t.data(), needle.data() + done, m) != 0) return false;
      done += m;
      if (done == needle.size()) {
        end = m < t.size() ? Pos{next->first, m + 1} : Pos{next->second.y, 0};
        return true;
      }
      o = next->second.y;
      ++next;
    }
  }

  // Replaces the `len` bytes at each of `at` (ascending, not overlapping) by `replacement`, in
  // one walk: matches that end up in one run build its text once.
  void replace(const std::vector<Pos>& at, std::size_t len, std::string_view replacement) {
    for (unsigned char c : replacement) owned_bytes_[c] = true;
    total_ = total_ - at.size() * len + at.size() * replacement.size();
    std::size_t i = 0;
    while (i < at.size()) {
      // Open the new run where match i starts.
      Cursor cur;
      std::size_t x;
      std::string text;
      if (at[i].sub == 0) {
        cur = alive_at(at[i].orig);
        x = cur.o;
        if (cur.run != runs_.begin() && std::prev(cur.run)->second.y == cur.o) {  // joins the run before
          auto prev = std::prev(cur.run);
          x = prev->first;
          text = std::move(prev->second.text);
          runs_.erase(prev);
        }
      } else {
        cur.run = runs_.find(at[i].orig);
        cur.in_run = true;
        cur.q = at[i].sub - 1;
        x = cur.run->first;
        text.assign(cur.run->second.text, 0, cur.q);
      }
      std::size_t y = 0;
      for (;;) {
        text.append(replacement);
        skip(cur, len);
        ++i;
        if (!cur.in_run && cur.run != runs_.end() && cur.run->first == cur.o) cur = Cursor{cur.run, true, 0, 0};
        if (cur.in_run) {
          // The rest of that run joins this one, up to the next match if it starts inside it.
          std::string& t = cur.run->second.text;
          if (i < at.size() && at[i].sub != 0 && at[i].orig == cur.run->first) {
            text.append(t, cur.q, at[i].sub - 1 - cur.q);
            cur.q = at[i].sub - 1;
            continue;
          }
          text.append(t, cur.q);
          cur.o = cur.run->second.y;
          cur.run = runs_.erase(cur.run);
          cur.in_run = false;
        }
        y = cur.o;
        if (i < at.size() && at[i] == Pos{y, 0}) continue;  // the next match starts just after
        break;
      }
      note_end(heads_, std::string_view(text).substr(0, kEndBytes));
      note_end(tails_, std::string_view(text).substr(text.size() - std::min(text.size(), kEndBytes)));
      runs_.emplace(x, Run{y, std::move(text)});
      made_.emplace_back(x, y);
    }
  }

  std::string joined() const {
    std::string out;
    out.reserve(total_);
    std::size_t o = 0;
    for (const auto& [x, run] : runs_) {
      out.append(chunk_.substr(o, x - o));
      out.append(run.text);
      o = run.y;
    }
    out.append(chunk_.substr(o));
    return out;
  }

 private:
  // A place in the text while replacing: alive byte o (`run` is the first run after it), or byte
  // q of the run at `run`.
  struct Cursor {
    Runs::iterator run;
    bool in_run = false;
    std::size_t q = 0;
    std::size_t o = 0;
  };
  Cursor alive_at(std::size_t o) { return Cursor{runs_.upper_bound(o), false, 0, o}; }

  // Moves the cursor `len` bytes on; runs passed over whole are removed.
  void skip(Cursor& cur, std::size_t len) {
    for (;;) {
      if (cur.in_run) {
        const std::size_t avail = cur.run->second.text.size() - cur.q;
        if (len < avail) {
          cur.q += len;
          return;
        }
        len -= avail;
        cur.o = cur.run->second.y;
        cur.run = runs_.erase(cur.run);
        cur.in_run = false;
      }
      const std::size_t seg_end = cur.run == runs_.end() ? chunk_.size() : cur.run->first;
      const std::size_t m = std::min(seg_end - cur.o, len);
      cur.o += m;
      len -= m;
      if (len == 0 || cur.run == runs_.end()) return;
      cur.in_run = true;
      cur.q = 0;
    }
  }

  struct LazyEdges {
    EdgeIndex index;
    std::size_t done = 0;  // runs of made_ looked at
  };
  const EdgeIndex& edges(LazyEdges& e, std::size_t len, bool before) {
    for (; e.done < made_.size(); ++e.done) {
      const auto [x, y] = made_[e.done];
      auto it = runs_.find(x);
      if (it == runs_.end() || it->second.y != y) continue;  // replaced since: a later entry has it
      if (before && alive_before(it) >= len) e.index.add(edge_key(chunk_.data() + x - len, len), x);
      if (!before && alive_after(it) >= len) e.index.add(edge_key(chunk_.data() + y, len), y);
    }
    return e.index;
  }

  static void note_end(std::vector<std::string>& ends, std::string_view e) {
    if (std::find(ends.begin(), ends.end(), e) == ends.end()) ends.emplace_back(e);
  }

  std::string_view chunk_;
  std::size_t total_;
  Runs runs_;
  std::array<bool, 256> owned_bytes_{};  // every byte that run text holds or held
  std::vector<std::string> heads_;       // every head and every tail a run has or had
  std::vector<std::string> tails_;
  std::vector<std::pair<std::size_t, std::size_t>> made_;  // x and y of every run made, in order
  std::array<LazyEdges, 6> before_;  // by the length's log2: the chunk bytes before a run -> its x
  std::array<LazyEdges, 6> after_;   // the chunk bytes after a run -> its y
};

// Finds needles by keys of some of their bytes in one pass over the text: the key of a text
// position is computed, tested against a small bit filter, then looked up; the needles with that
// key are compared in full.
class AnchorScan {
 public:
  void add(std::uint64_t key, std::size_t needle, std::size_t offset) {
    entries_.push_back({key, needle, static_cast<std::uint32_t>(offset), kEmpty});
  }
  bool empty() const { return entries_.empty(); }

  // Builds the filter (about 32 bits per key) and the table; call once, after the last add().
  void finish() {
    filter_bits_ = 16;
    while ((std::size_t{1} << filter_bits_) < entries_.size() * 32 && filter_bits_ < 26) ++filter_bits_;
    filter_.assign((std::size_t{1} << filter_bits_) / 64, 0);
    table_bits_ = 4;
    while ((std::size_t{1} << table_bits_) < entries_.size()) ++table_bits_;
    table_.assign(std::size_t{1} << table_bits_, kEmpty);
    for (std::size_t i = entries_.size(); i-- > 0;) {  // chains in the order of add()
      const std::uint64_t key = entries_[i].key;
      const std::uint64_t f = key >> (64 - filter_bits_);
      filter_[f / 64] |= std::uint64_t{1} << (f % 64);
      const std::size_t t = slot_of(key);
      entries_[i].next = table_[t];
      table_[t] = static_cast<std::uint32_t>(i);
    }
  }

  // Whether some needle may have this key: the filter's answer, wrong now and then only when yes.
  // Keys come mixed: their top bits serve as they are.
  bool maybe(std::uint64_t key) const {
    const std::uint64_t f = key >> (64 - filter_bits_);
    return filter_[f / 64] >> (f % 64) & 1;
  }

  // Calls found(pos, needle index, offset) for every needle key that this is; false when found()
  // says stop.
  template <class Found>
  bool lookup(std::uint64_t key, std::size_t pos, Found&& found) const {
    for (std::uint32_t i = table_[slot_of(key)]; i != kEmpty; i = entries_[i].next) {
      if (entries_[i].key == key && !found(pos, entries_[i].needle, entries_[i].offset)) return false;
    }
    return true;
  }

 private:
  struct Entry {
    std::uint64_t key;
    std::size_t needle;
    std::uint32_t offset;  // of the keyed bytes in the needle
    std::uint32_t next;    // the next entry in the same slot
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::size_t slot_of(std::uint64_t key) const {
    return static_cast<std::size_t>((key ^ (key >> 31)) * 0xD6E8FEB86659FD93ULL >> (64 - table_bits_));
  }

  std::vector<Entry> entries_;
  int filter_bits_ = 16, table_bits_ = 4;
  std::vector<std::uint64_t> filter_;
  std::vector<std::uint32_t> table_;
};

// Needles of 8 bytes or more are found by keys: a hash of `width` bytes of the needle at each of
// its offsets 0 .. stride - 1, against the same hash of the text at every stride-th position, so
// that each occurrence shows at exactly one of those positions. Needles of 39 bytes or more share
// the width 32 and the stride 8; shorter ones form a second class whose width and stride follow
// from the shortest of them. Wide keys keep repetitive text from matching some needle's key at
// almost every position; the stride spares computing a key at every position.
constexpr std::size_t kLongWidth = 32;
constexpr std::size_t kLongStride = 8;
constexpr std::size_t kLongNeedle = kLongWidth + kLongStride - 1;

struct KeyShape {
  std::size_t width = 8;
  std::size_t second = 0, third = 0, last = 0;  // offsets of the 8-byte loads after the first
  explicit KeyShape(std::size_t w) : width(w), second((w - 8) / 3), third(2 * (w - 8) / 3), last(w - 8) {}
  std::uint64_t operator()(const char* p) const {
    const std::uint64_t a = load8(p);
    if (last == 0) return a * 0x9E3779B97F4A7C15ULL;
    const std::uint64_t x = a + std::rotl(load8(p + second), 19) + std::rotl(load8(p + third), 37) + std::rotl(load8(p + last), 53);
    return x * 0x9E3779B97F4A7C15ULL;
  }
};

// Tests the keys of the text positions 0, stride, 2 stride, ... against `keys`, eight positions
// at a time: their keys and filter bits are computed together, and only a block with a hit in the
// filter looks further.
template <class Found>
bool scan_keys(std::string_view text, const KeyShape& shape, std::size_t stride, const AnchorScan& keys, Found& found) {
  if (text.size() < shape.width) return true;
  const char* base = text.data();
  const std::size_t to = text.size() - shape.width + 1;
  constexpr std::size_t kBlock = 8;
  std::uint64_t k[kBlock];
  std::size_t pos = 0;
  for (; pos + (kBlock - 1) * stride < to; pos += kBlock * stride) {
    unsigned hits = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      k[i] = shape(base + pos + i * stride);
      hits |= static_cast<unsigned>(keys.maybe(k[i])) << i;
    }
    if (hits == 0) continue;
    for (std::size_t i = 0; i < kBlock; ++i) {
      if ((hits >> i & 1) && !keys.lookup(k[i], pos + i * stride, found)) return false;
    }
  }
  for (; pos < to; pos += stride) {
    const std::uint64_t key = shape(base + pos);
    if (keys.maybe(key) && !keys.lookup(key, pos, found)) return false;
  }
  return true;
}

// Every occurrence (overlapping ones included) of each needle in `text`, in no particular order;
// false when there are more than `limit` in all.
bool find_occurrences(std::string_view text, const std::vector<std::string_view>& needles,
                      std::vector<std::vector<std::size_t>>& occ, std::size_t limit) {
  occ.assign(needles.size(), {});
  std::size_t total = 0;
  std::size_t shortest = kLongNeedle;
  for (std::string_view n : needles) {
    if (n.size() >= 8) shortest = std::min(shortest, n.size());
  }
  const std::size_t short_stride = std::min<std::size_t>(8, shortest > 16 ? shortest - 15 : 1);
  const KeyShape long_key(kLongWidth), short_key(shortest - short_stride + 1);
  AnchorScan long_keys, short_keys;
  for (std::size_t i = 0; i < needles.size(); ++i) {
    std::string_view n = needles[i];
    if (n.size() >= kLongNeedle) {
      for (std::size_t d = 0; d < kLongStride; ++d) long_keys.add(long_key(n.data() + d), i, d);
    } else if (n.size() >= 8) {
      for (std::size_t d = 0; d < short_stride; ++d) short_keys.add(short_key(n.data() + d), i, d);
    } else if (!n.empty()) {  // very short needles are searched for one by one
      for (std::size_t pos = 0; pos + n.size() <= text.size();) {
        const void* hit = ::memmem(text.data() + pos, text.size() - pos, n.data(), n.size());
        if (hit == nullptr) break;
        const std::size_t at = static_cast<const char*>(hit) - text.data();
        occ[i].push_back(at);
        if (++total > limit) return false;
        pos = at + 1;
      }
    }
  }
  auto found = [&](std::size_t pos, std::size_t i, std::size_t offset) {
    if (pos < offset) return true;
    std::string_view n = needles[i];
    const std::size_t at = pos - offset;
    if (at + n.size() > text.size() || std::memcmp(text.data() + at, n.data(), n.size()) != 0) return true;
    occ[i].push_back(at);
    return ++total <= limit;
  };
  if (!long_keys.empty()) {
    long_keys.finish();
    if (!scan_keys(text, long_key, kLongStride, long_keys, found)) return false;
  }
  if (!short_keys.empty()) {
    short_keys.finish();
    if (!scan_keys(text, short_key, short_stride, short_keys, found)) return false;
  }
  return true;
}

// Offsets j (1 <= j < needle length) at which the needle's bytes agree with `head` for as far as
// both reach: where a match starting j bytes before a run could run into it.
std::vector<std::size_t> head_offsets(std::string_view needle, std::string_view head) {
  std::vector<std::size_t> out;
  // Where the whole head stands inside the needle...
  for (std::size_t j = 1; j + head.size() <= needle.size();) {
    const void* hit = ::memmem(needle.data() + j, needle.size() - j, head.data(), head.size());
    if (hit == nullptr) break;
    j = static_cast<std::size_t>(static_cast<const char*>(hit) - needle.data());
    out.push_back(j);
    ++j;
  }
  // ...and where the needle ends with the beginning of the head.
  const std::size_t first_partial = needle.size() > head.size() ? needle.size() - head.size() + 1 : 1;
  for (std::size_t j = first_partial; j < needle.size(); ++j) {
    if (std::memcmp(needle.data() + j, head.data(), needle.size() - j) == 0) out.push_back(j);
  }
  return out;
}

// Offsets k (1 <= k < needle length) at which the needle's first k bytes agree with the end of a
// run whose last bytes are `tail`, for as far as both reach: where a match starting k bytes before
// the end of some run could leave it.
std::vector<std::size_t> tail_offsets(std::string_view needle, std::string_view tail) {
  std::vector<std::size_t> out;
  // Where the needle begins with the end of the tail...
  for (std::size_t k = 1; k < tail.size() && k < needle.size(); ++k) {
    if (std::memcmp(needle.data(), tail.data() + tail.size() - k, k) == 0) out.push_back(k);
  }
  // ...and where the whole tail stands inside the needle.
  for (std::size_t from = 0; from + tail.size() < needle.size();) {
    const void* hit = ::memmem(needle.data() + from, needle.size() - 1 - from, tail.data(), tail.size());
    if (hit == nullptr) break;
    from = static_cast<std::size_t>(static_cast<const char*>(hit) - needle.data());
    out.push_back(from + tail.size());
    ++from;
  }
  return out;
}

void sort_unique(std::vector<std::size_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::string redaction_marker(std::uint64_t n) { return fmt::format(" !-REDACTED {}B {}-! ", n, kRedactionCloseTag); }

std::string json_value_marker(std::uint64_t n) { return fmt::format("!-REDACTED {}B {}-!", n, kRedactionCloseTag); }

std::string replace_all_bytes(std::string_view text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos + needle.size() <= text.size()) {
    const void* hit = ::memmem(text.data() + pos, text.size() - pos, needle.data(), needle.size());
    if (hit == nullptr) break;
    const std::size_t at = static_cast<const char*>(hit) - text.data();
    out.append(text.substr(pos, at - pos));
    out.append(replacement);
    pos = at + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact_nmers_sequential(std::string_view chunk, const std::vector<std::string_view>& needles) {
  std::string text(chunk);
  for (std::string_view n : needles) text = replace_all_bytes(text, n, redaction_marker(n.size()));
  return text;
}

// The same result as redact_nmers_sequential without rescanning the text for every needle. The
// needles are found in the original chunk once, all together; each needle's matches in the text
// so far are then its original occurrences that still lie wholly in untouched chunk text, and the
// places where it touches inserted text. Those are found through the chunk bytes next to each run
// and checked one by one. Taking the leftmost match and skipping what it covers gives exactly the
// passes of replace_all_bytes.
std::string redact_nmers(std::string_view chunk, const std::vector<std::string_view>& needles) {
  std::vector<std::vector<std::size_t>> occ;
  // Pathological inputs (a needle occurring at almost every position, many times over) would make
  // the occurrence lists large: the plain passes are used instead.
  if (!find_occurrences(chunk, needles, occ, 4 * chunk.size() + 4096)) return redact_nmers_sequential(chunk, needles);

  RunText text(chunk);
  struct Candidate {
    Pos pos;
    bool known;  // an original occurrence inside untouched text: no check needed
  };
  std::vector<Candidate> cands;
  std::vector<Pos> chosen;
  std::vector<std::size_t> enters, leaves, lens;
  for (std::size_t k = 0; k < needles.size(); ++k) {
    std::string_view n = needles[k];
    if (n.empty()) continue;
    cands.clear();
    for (std::size_t o : occ[k]) {
      if (text.alive(o, n.size())) cands.push_back({{o, 0}, true});
    }
    if (!text.runs().empty()) {
      const Runs& runs = text.runs();
      // Offsets at which the needle would enter a run: where it agrees with some run's head.
      enters.clear();
      for (const std::string& h : text.heads()) {
        for (std::size_t j : head_offsets(n, h)) enters.push_back(j);
      }
      sort_unique(enters);
      // Matches that start in chunk text j bytes before a run: found by the bytes before the run.
      for (std::size_t j : enters) {
        const std::size_t len = edge_len(j);
        text.before(len).each(edge_key(n.data() + j - len, len), [&](std::size_t x) {
          auto it = runs.find(x);
          if (it != runs.end() && text.alive_before(it) >= j) cands.push_back({{x - j, 0}, false});
        });
      }
      if (text.owned_byte(static_cast<unsigned char>(n[0]))) {
        // Matches that start inside a run and leave it after `kk` bytes: found by the bytes after
        // the run, up to the needle's end or to where it enters the next run.
        leaves.clear();
        for (const std::string& t : text.tails()) {
          for (std::size_t kk : tail_offsets(n, t)) leaves.push_back(kk);
        }
        sort_unique(leaves);
        for (std::size_t kk : leaves) {
          lens.assign(1, edge_len(n.size() - kk));
          for (std::size_t j : enters) {
            if (j > kk) lens.push_back(edge_len(j - kk));
          }
          sort_unique(lens);
          for (std::size_t len : lens) {
            text.after(len).each(edge_key(n.data() + kk, len), [&](std::size_t y) {
              auto it = text.run_ending_at(y);
              if (it != runs.end() && it->second.text.size() >= kk) {
                cands.push_back({{it->first, it->second.text.size() - kk + 1}, false});
              }
            });
          }
        }
        // Matches inside one run, of needles made of run bytes only.
        if (std::all_of(n.begin(), n.end(), [&](char c) { return text.owned_byte(static_cast<unsigned char>(c)); })) {
          for (const auto& [x, run] : runs) {
            const std::string& t = run.text;
            for (std::size_t from = 0; from + n.size() <= t.size();) {
              const void* hit = ::memmem(t.data() + from, t.size() - from, n.data(), n.size());
              if (hit == nullptr) break;
              from = static_cast<std::size_t>(static_cast<const char*>(hit) - t.data());
              cands.push_back({{x, from + 1}, false});
              ++from;
            }
          }
        }
      }
    }
    if (cands.empty()) continue;
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
      return a.pos != b.pos ? a.pos < b.pos : a.known > b.known;
    });
    chosen.clear();
    Pos end;
    for (const Candidate& c : cands) {
      if (c.pos < end || (!chosen.empty() && c.pos == chosen.back())) continue;
      Pos e{c.pos.orig + n.size(), 0};
      if (!c.known && !text.matches_at(c.pos, n, e)) continue;
      chosen.push_back(c.pos);
      end = e;
    }
    if (!chosen.empty()) text.replace(chosen, n.size(), redaction_marker(n.size()));
  }
  return text.joined();
}

std::string redact_chunk(std::string_view chunk, const ChunkTexts& chunks, const std::vector<std::uint64_t>& redact,
                         const config::RedactionStrategy& strategy, std::string_view op) {
  if (redact.empty()) return std::string(chunk);
  switch (strategy.kind) {
    case config::RedactionStrategy::Kind::ByValues:
      VZ_DEBUG(kTarget, "{}: Redacting entire {}b chunk (by_values mode)", op, chunk.size());
      return redaction_marker(chunk.size());
    case config::RedactionStrategy::Kind::ByKeys:
      VZ_DEBUG(kTarget, "{}: Redacting entire {}b chunk (by_keys mode, non-JSON)", op, chunk.size());
      return redaction_marker(chunk.size());
    case config::RedactionStrategy::Kind::ByNmers:
      break;
  }
  VZ_DEBUG(kTarget, "{}: Redacting {} sequences (by_nmers mode)", op, redact.size());
  // The listed n-mers' entries, each once, in the map's order; then longest first (stable).
  pipeline::NmerMap<char> listed;
  listed.reserve(redact.size());
  for (std::uint64_t n : redact) listed.insert_or_assign(n, 0);
  std::vector<std::string_view> needles;
  for (const auto& e : chunks) {
    if (listed.contains(e.key)) needles.push_back(e.value);
  }
  std::stable_sort(needles.begin(), needles.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  if (needles.empty()) return std::string(chunk);
  return redact_nmers(chunk, needles);
}

}  // namespace vz::obo
