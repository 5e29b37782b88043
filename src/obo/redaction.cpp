#include "obo/redaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>

#include "common/log.h"

namespace vz::obo {
namespace {

constexpr std::string_view kTarget = "voroved::obo_processor";

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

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

}  // namespace

// The needles' keys (see KeyShape), made once for any number of texts to search.
class NeedleKeys {
 public:
  explicit NeedleKeys(const std::vector<std::string_view>& needles) : needles_(needles), short_key_(8) {
    const KeyShape long_key(kLongWidth);
    std::size_t shortest = kLongNeedle;
    for (std::string_view n : needles) {
      if (n.size() >= 8) shortest = std::min(shortest, n.size());
    }
    short_stride_ = std::min<std::size_t>(8, shortest > 16 ? shortest - 15 : 1);
    short_key_ = KeyShape(shortest - short_stride_ + 1);
    for (std::size_t i = 0; i < needles.size(); ++i) {
      std::string_view n = needles[i];
      if (n.size() >= kLongNeedle) {
        for (std::size_t d = 0; d < kLongStride; ++d) long_keys_.add(long_key(n.data() + d), i, d);
      } else if (n.size() >= 8) {
        for (std::size_t d = 0; d < short_stride_; ++d) short_keys_.add(short_key_(n.data() + d), i, d);
      } else if (!n.empty()) {
        tiny_.push_back(i);  // very short needles are searched for one by one
      }
    }
    if (!long_keys_.empty()) long_keys_.finish();
    if (!short_keys_.empty()) short_keys_.finish();
  }

  // Calls hit(needle index, position) for every occurrence (overlapping ones included) of each
  // needle in `text`, in no particular order; false when hit() said stop.
  template <class Hit>
  bool scan(std::string_view text, Hit&& hit) const {
    for (std::size_t i : tiny_) {
      const std::string_view n = needles_[i];
      for (std::size_t pos = 0; pos + n.size() <= text.size();) {
        const void* at = ::memmem(text.data() + pos, text.size() - pos, n.data(), n.size());
        if (at == nullptr) break;
        const std::size_t o = static_cast<const char*>(at) - text.data();
        if (!hit(i, o)) return false;
        pos = o + 1;
      }
    }
    auto found = [&](std::size_t pos, std::size_t i, std::size_t offset) {
      if (pos < offset) return true;
      std::string_view n = needles_[i];
      const std::size_t at = pos - offset;
      if (at + n.size() > text.size() || std::memcmp(text.data() + at, n.data(), n.size()) != 0) return true;
      return hit(i, at);
    };
    // (The long keys' shape made here, where its offsets are constants.)
    if (!long_keys_.empty() && !scan_keys(text, KeyShape(kLongWidth), kLongStride, long_keys_, found)) return false;
    if (!short_keys_.empty() && !scan_keys(text, short_key_, short_stride_, short_keys_, found)) return false;
    return true;
  }

 private:
  const std::vector<std::string_view>& needles_;
  KeyShape short_key_;
  std::size_t short_stride_ = 1;
  AnchorScan long_keys_, short_keys_;
  std::vector<std::size_t> tiny_;
};

namespace {

// Every occurrence (overlapping ones included) of each needle in `text`, in no particular order;
// false when there are more than `limit` in all.
bool find_occurrences(std::string_view text, const NeedleKeys& keys, std::size_t needles,
                      std::vector<std::vector<std::size_t>>& occ, std::size_t limit,
                      std::vector<std::size_t>* found = nullptr) {
  occ.assign(needles, {});
  std::size_t total = 0;
  return keys.scan(text, [&](std::size_t i, std::size_t at) {
    if (found != nullptr && occ[i].empty()) found->push_back(i);
    occ[i].push_back(at);
    return ++total <= limit;
  });
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// One bit per byte of the chunk.
class ByteBits {
 public:
  explicit ByteBits(std::size_t n) : w_(n / 64 + 1, 0) {}

  bool test(std::size_t b) const { return (w_[b / 64] >> (b % 64) & 1) != 0; }
  void set(std::size_t a, std::size_t b) {
    for_words(a, b, [&](std::size_t i, std::uint64_t m) {
      w_[i] |= m;
      return true;
    });
  }
  // Sets the bits in [a, b) that `other` has set.
  void set_from(const ByteBits& other, std::size_t a, std::size_t b) {
    for_words(a, b, [&](std::size_t i, std::uint64_t m) {
      w_[i] |= other.w_[i] & m;
      return true;
    });
  }
  bool all(std::size_t a, std::size_t b) const {
    return for_words(a, b, [&](std::size_t i, std::uint64_t m) { return (w_[i] & m) == m; });
  }
  // The last clear bit in [a, b), kNone when there is none.
  std::size_t last_clear(std::size_t a, std::size_t b) const {
    if (a >= b) return kNone;
    for (std::size_t i = (b - 1) / 64 + 1; i-- > a / 64;) {
      const std::uint64_t v = ~w_[i] & mask(i, a, b);
      if (v != 0) return i * 64 + 63 - static_cast<std::size_t>(std::countl_zero(v));
    }
    return kNone;
  }
  // The last set bit in [a, b), kNone when there is none.
  std::size_t last_set(std::size_t a, std::size_t b) const {
    if (a >= b) return kNone;
    for (std::size_t i = (b - 1) / 64 + 1; i-- > a / 64;) {
      const std::uint64_t v = w_[i] & mask(i, a, b);
      if (v != 0) return i * 64 + 63 - static_cast<std::size_t>(std::countl_zero(v));
    }
    return kNone;
  }
  // The first clear bit in [a, b) (b at most the size rounded up to whole words), b when there is
  // none.
  std::size_t first_clear(std::size_t a, std::size_t b) const {
    std::size_t found = b;
    for_words(a, b, [&](std::size_t i, std::uint64_t m) {
      const std::uint64_t v = ~w_[i] & m;
      if (v == 0) return true;
      found = i * 64 + static_cast<std::size_t>(std::countr_zero(v));
      return false;
    });
    return found;
  }
  // The first bit in [a, b) that is set here or clear in `other` (the sizes agree), b when there
  // is none.
  std::size_t first_set_or_clear_in(const ByteBits& other, std::size_t a, std::size_t b) const {
    std::size_t found = b;
    for_words(a, b, [&](std::size_t i, std::uint64_t m) {
      const std::uint64_t v = (w_[i] | ~other.w_[i]) & m;
      if (v == 0) return true;
      found = i * 64 + static_cast<std::size_t>(std::countr_zero(v));
      return false;
    });
    return found;
  }

 private:
  static std::uint64_t mask(std::size_t i, std::size_t a, std::size_t b) {
    std::uint64_t m = ~std::uint64_t{0};
    if (i == a / 64) m &= m << (a % 64);
    if (i == (b - 1) / 64) m &= ~std::uint64_t{0} >> (63 - (b - 1) % 64);
    return m;
  }
  template <class F>
  bool for_words(std::size_t a, std::size_t b, F&& f) const {
    if (a >= b) return true;
    for (std::size_t i = a / 64; i <= (b - 1) / 64; ++i) {
      if (!f(i, mask(i, a, b))) return false;
    }
    return true;
  }
  std::vector<std::uint64_t> w_;
};

// The occurrences of one needle in the chunk, ascending: from the list found beforehand, or
// searched for as they are asked for.
class Occurrences {
 public:
  Occurrences(std::string_view chunk, std::string_view needle, const std::vector<std::size_t>* list)
      : chunk_(chunk), needle_(needle), list_(list) {}
  // The first occurrence at or after `from` (never less than an earlier call's), kNone when none.
  std::size_t next(std::size_t from) {
    if (list_ != nullptr) {
      while (i_ < list_->size() && (*list_)[i_] < from) ++i_;
      return i_ < list_->size() ? (*list_)[i_] : kNone;
    }
    if (from + needle_.size() > chunk_.size()) return kNone;
    const void* hit = ::memmem(chunk_.data() + from, chunk_.size() - from, needle_.data(), needle_.size());
    return hit == nullptr ? kNone : static_cast<std::size_t>(static_cast<const char*>(hit) - chunk_.data());
  }

 private:
  std::string_view chunk_, needle_;
  const std::vector<std::size_t>* list_;
  std::size_t i_ = 0;
};

using Range = std::pair<std::size_t, std::size_t>;  // [first, second)

// How far ahead a pass looks for the end of hidden bytes to skip occurrences inside them.
constexpr std::size_t kLook = 4096;

// The first start of a `len`-byte occurrence that reaches byte `b`.
std::size_t first_reaching(std::size_t b, std::size_t len) { return b + 1 > len ? b + 1 - len : 0; }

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

// Occurrences are looked for in the text as given, all needles together where their number
// allows.
//
// The first pass chooses, needle by needle in the given order, the leftmost occurrences that lie
// wholly in bytes no earlier choice (nor earlier range) holds, without overlapping one another:
// where one replace_all_bytes pass per needle would put its markers as long as no pass meets an
// earlier marker. Each chosen occurrence is a marker counting its length.
//
// The second pass looks for occurrences that the chosen ones leave partly in clear. Such an
// occurrence overlaps some chosen occurrence (of its own needle or of an earlier one) or an
// earlier range that joins: it and everything it overlaps are joined into one range. Without any,
// the chosen occurrences are the result. Otherwise a third pass notes where occurrences that
// chosen ones hide whole run across the border of two chosen ones that touch. The items in text
// order (chosen occurrences outside the joined ranges, and the joined ranges) that touch across a
// noted border form clusters of overlapping occurrences: a cluster that holds a joined range
// becomes one marker counting all of its bytes; in any other the chosen occurrences keep a marker
// each, as the passes gave them, and so do items that only touch.
//
// Earlier ranges that join count as chosen occurrences throughout. Earlier ranges kept apart hide
// their bytes from the first pass's choices, and every occurrence that overlaps them is passed
// over by the others.
namespace {

// Every occurrence of each needle in `chunk` into `occ`, or false when they are too many to list:
// pathological inputs (a needle occurring at almost every position, many times over) would make
// the lists large, and those needles are then searched for as they are needed.
bool list_occurrences(std::string_view chunk, const NeedleKeys& keys, std::size_t needles,
                      std::vector<std::vector<std::size_t>>& occ, std::vector<std::size_t>* found = nullptr) {
  return find_occurrences(chunk, keys, needles, occ, 4 * chunk.size() + 4096, found);
}

// hidden_ranges with the occurrences found (`listed`: whether `occ` holds them).
std::vector<HiddenRange> hidden_ranges(std::string_view chunk, const std::vector<std::string_view>& needles,
                                       std::vector<std::vector<std::size_t>>& occ, bool listed,
                                       const std::vector<HiddenRange>& earlier, EarlierRanges mode) {
  if (listed) {
    for (auto& o : occ) {
      if (!std::is_sorted(o.begin(), o.end())) std::sort(o.begin(), o.end());
    }
  }
  auto occurrences = [&](std::size_t k) { return Occurrences(chunk, needles[k], listed ? &occ[k] : nullptr); };

  ByteBits hidden(chunk.size());  // bytes of chosen occurrences and earlier ranges
  std::vector<Range> chosen;
  std::optional<ByteBits> apart;  // bytes of earlier ranges kept apart
  const bool keep_apart = mode == EarlierRanges::Apart && !earlier.empty();
  if (keep_apart) apart.emplace(chunk.size());
  for (const Range& r : earlier) {
    if (r.first >= r.second) continue;
    hidden.set(r.first, r.second);
    if (keep_apart) apart->set(r.first, r.second);
    else chosen.push_back(r);
  }
  // Every occurrence that starts at or before the last byte of an apart range in [o, e) overlaps
  // it: where the search goes on past it, or kNone when [o, e) meets none.
  auto past_apart = [&](std::size_t o, std::size_t e) {
    if (!keep_apart) return kNone;
    const std::size_t b = apart->last_set(o, e);
    return b == kNone ? kNone : b + 1;
  };
  for (std::size_t k = 0; k < needles.size(); ++k) {
    const std::size_t len = needles[k].size();
    if (len == 0) continue;
    Occurrences src = occurrences(k);
    for (std::size_t pos = 0, o; (o = src.next(pos)) != kNone;) {
      const std::size_t taken = hidden.last_set(o, o + len);
      if (taken == kNone) {
        hidden.set(o, o + len);
        chosen.emplace_back(o, o + len);
        pos = o + len;
      } else {
        // Every occurrence that starts before the next byte in clear holds a hidden byte.
        pos = hidden.first_clear(taken + 1, std::min(taken + 1 + kLook, chunk.size()));
      }
    }
  }
  // The ranges found, with the earlier ones kept apart.
  auto with_earlier = [&](std::vector<Range> found) {
    if (!keep_apart) return found;
    std::vector<Range> all;
    all.reserve(found.size() + earlier.size());
    std::merge(found.begin(), found.end(), earlier.begin(), earlier.end(), std::back_inserter(all));
    return all;
  };
  if (chosen.empty()) return with_earlier({});
  std::sort(chosen.begin(), chosen.end());

  // Joined ranges by first byte; they neither overlap one another nor cut a chosen occurrence.
  std::map<std::size_t, std::size_t> joined;
  auto chosen_at = [&](std::size_t b) -> const Range* {  // the chosen occurrence holding byte b
    auto it = std::upper_bound(chosen.begin(), chosen.end(), Range{b, kNone});
    if (it == chosen.begin() || std::prev(it)->second <= b) return nullptr;
    return &*std::prev(it);
  };
  for (std::size_t k = 0; k < needles.size(); ++k) {
    const std::size_t len = needles[k].size();
    if (len == 0) continue;
    Occurrences src = occurrences(k);
    for (std::size_t pos = 0, o; (o = src.next(pos)) != kNone;) {
      std::size_t a = o, e = o + len;
      if (hidden.all(a, e)) {  // so is every occurrence up to the next byte in clear
        pos = std::max(o + 1, first_reaching(hidden.first_clear(e, std::min(e + kLook, chunk.size())), len));
        continue;
      }
      if (const std::size_t past = past_apart(a, e); past != kNone) {
        pos = past;
        continue;
      }
      auto it = joined.upper_bound(a);
      if (it != joined.begin() && std::prev(it)->second >= e) {
        pos = std::max(o + 1, first_reaching(std::prev(it)->second, len));  // inside a joined range
        continue;
      }
      if (const Range* r = chosen_at(a)) a = r->first;
      if (const Range* r = chosen_at(e - 1)) e = r->second;
      it = joined.upper_bound(a);
      if (it != joined.begin() && std::prev(it)->second > a) --it;
      while (it != joined.end() && it->first < e) {
        a = std::min(a, it->first);
        e = std::max(e, it->second);
        it = joined.erase(it);
      }
      joined.emplace(a, e);
      pos = std::max(o + 1, first_reaching(e, len));
    }
  }
  if (joined.empty()) return with_earlier(std::move(chosen));

  std::vector<Range> out;
  out.reserve(chosen.size());
  // The first bytes of chosen occurrences that an occurrence hidden whole runs into.
  ByteBits starts(chunk.size()), crossed(chunk.size());
  for (const Range& r : chosen) starts.set(r.first, r.first + 1);
  for (std::size_t k = 0; k < needles.size(); ++k) {
    const std::size_t len = needles[k].size();
    if (len == 0) continue;
    Occurrences src = occurrences(k);
    for (std::size_t pos = 0, o; (o = src.next(pos)) != kNone;) {
      const std::size_t e = o + len;
      if (!hidden.all(o, e)) {
        pos = hidden.last_clear(o, e) + 1;  // every occurrence that starts before holds that byte
        continue;
      }
      if (const std::size_t past = past_apart(o, e); past != kNone) {
        pos = past;
        continue;
      }
      crossed.set_from(starts, o + 1, e);
      // The next occurrence that matters reaches a byte in clear or runs into a chosen one.
      const std::size_t next = starts.first_set_or_clear_in(hidden, e, std::min(e + kLook, chunk.size()));
      pos = std::max(o + 1, first_reaching(next, len));
    }
  }
  // The items in text order, each with whether it is a joined range.
  struct Item {
    std::size_t a, e;
    bool joined;
  };
  std::vector<Item> items;
  items.reserve(chosen.size());
  auto j = joined.begin();
  for (std::size_t i = 0; i < chosen.size() || j != joined.end();) {
    if (j != joined.end() && (i == chosen.size() || j->first <= chosen[i].first)) {
      items.push_back({j->first, j->second, true});
      while (i < chosen.size() && chosen[i].first < j->second) ++i;
      ++j;
    } else {
      items.push_back({chosen[i].first, chosen[i].second, false});
      ++i;
    }
  }
  for (std::size_t i = 0; i < items.size();) {
    // A cluster: items i .. last - 1, each touching the one before across a crossed border.
    std::size_t last = i + 1;
    bool any_joined = items[i].joined;
    while (last < items.size() && items[last].a == items[last - 1].e && crossed.test(items[last].a)) {
      any_joined |= items[last].joined;
      ++last;
    }
    if (any_joined) {
      out.emplace_back(items[i].a, items[last - 1].e);
    } else {
      for (std::size_t m = i; m < last; ++m) out.emplace_back(items[m].a, items[m].e);
    }
    i = last;
  }
  return with_earlier(std::move(out));
}

}  // namespace

std::vector<HiddenRange> hidden_ranges(std::string_view chunk, const std::vector<std::string_view>& needles,
                                       const std::vector<HiddenRange>& earlier, EarlierRanges mode) {
  std::vector<std::vector<std::size_t>> occ;
  bool listed = false;
  {  // the keys go before the passes take their memory
    const NeedleKeys keys(needles);
    listed = list_occurrences(chunk, keys, needles.size(), occ);
  }
  return hidden_ranges(chunk, needles, occ, listed, earlier, mode);
}

HiddenTexts::HiddenTexts(std::vector<std::string_view> needles)
    : needles_(std::move(needles)), keys_(std::make_unique<NeedleKeys>(needles_)) {}

HiddenTexts::~HiddenTexts() = default;

std::vector<HiddenRange> HiddenTexts::ranges(std::string_view text, const std::vector<HiddenRange>& earlier,
                                             EarlierRanges mode, std::vector<std::pair<std::size_t, std::size_t>>* counts) const {
  std::vector<std::vector<std::size_t>> occ;
  std::vector<std::size_t> found;  // the texts that occur, when they are counted
  const bool listed = list_occurrences(text, *keys_, needles_.size(), occ, counts != nullptr ? &found : nullptr);
  if (counts != nullptr) {
    counts->clear();
    if (listed) {
      for (std::size_t k : found) counts->emplace_back(k, occ[k].size());
    } else {
      for_each_occurrence(text, [&](std::size_t k) {
        auto it = std::find_if(counts->begin(), counts->end(), [&](const auto& c) { return c.first == k; });
        if (it == counts->end()) counts->emplace_back(k, 1);
        else ++it->second;
      });
    }
  }
  return hidden_ranges(text, needles_, occ, listed, earlier, mode);
}

bool HiddenTexts::occur_in(std::string_view text) const {
  return !keys_->scan(text, [](std::size_t, std::size_t) { return false; });
}

void HiddenTexts::for_each_occurrence(std::string_view text, const std::function<void(std::size_t)>& found) const {
  keys_->scan(text, [&](std::size_t i, std::size_t) {
    found(i);
    return true;
  });
}

std::string render_hidden(std::string_view text, const std::vector<HiddenRange>& ranges) {
  std::string out;
  out.reserve(text.size() + 32 * ranges.size());
  std::size_t done = 0;
  for (const auto& [a, e] : ranges) {
    out.append(text.substr(done, a - done));
    out.append(redaction_marker(e - a));
    done = e;
  }
  out.append(text.substr(done));
  return out;
}

std::string redact_nmers(std::string_view chunk, const std::vector<std::string_view>& needles) {
  return render_hidden(chunk, hidden_ranges(chunk, needles));
}

namespace {

// The listed n-mers' entries of `chunks`, each once, in the map's order; then longest first
// (stable). `listed` takes the set of listed n-mers: the caller holds it until its redaction is
// made (freed before, its memory would go to the redaction's large buffers, which the allocator
// then hands back to the system and maps anew on every call).
std::vector<std::string_view> listed_needles(const ChunkTexts& chunks, const std::vector<std::uint64_t>& redact,
                                             pipeline::NmerMap<char>& listed) {
  listed.reserve(redact.size());
  for (std::uint64_t n : redact) listed.insert_or_assign(n, 0);
  std::vector<std::string_view> needles;
  for (const auto& e : chunks) {
    if (listed.contains(e.key)) needles.push_back(e.value);
  }
  std::stable_sort(needles.begin(), needles.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  return needles;
}

}  // namespace

std::vector<std::string_view> listed_texts(const ChunkTexts& chunks, const std::vector<std::uint64_t>& redact) {
  pipeline::NmerMap<char> listed;
  return listed_needles(chunks, redact, listed);
}

RedactedChunk redact_chunk_ranges(std::string_view chunk, const ChunkTexts& chunks,
                                  const std::vector<std::uint64_t>& redact, const config::RedactionStrategy& strategy,
                                  std::string_view op) {
  if (redact.empty()) return {std::string(chunk), {}};
  switch (strategy.kind) {
    case config::RedactionStrategy::Kind::ByValues:
      VZ_DEBUG(kTarget, "{}: Redacting entire {}b chunk (by_values mode)", op, chunk.size());
      return {redaction_marker(chunk.size()), {HiddenRange{0, chunk.size()}}};
    case config::RedactionStrategy::Kind::ByKeys:
      VZ_DEBUG(kTarget, "{}: Redacting entire {}b chunk (by_keys mode, non-JSON)", op, chunk.size());
      return {redaction_marker(chunk.size()), {HiddenRange{0, chunk.size()}}};
    case config::RedactionStrategy::Kind::ByNmers:
      break;
  }
  VZ_DEBUG(kTarget, "{}: Redacting {} sequences (by_nmers mode)", op, redact.size());
  pipeline::NmerMap<char> listed;
  const std::vector<std::string_view> needles = listed_needles(chunks, redact, listed);
  if (needles.empty()) return {std::string(chunk), {}};
  RedactedChunk out;
  out.hidden = hidden_ranges(chunk, needles);
  out.text = render_hidden(chunk, out.hidden);
  return out;
}

std::string redact_chunk(std::string_view chunk, const ChunkTexts& chunks, const std::vector<std::uint64_t>& redact,
                         const config::RedactionStrategy& strategy, std::string_view op) {
  return redact_chunk_ranges(chunk, chunks, redact, strategy, op).text;
}

}  // namespace vz::obo
