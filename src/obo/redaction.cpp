#include "obo/redaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "common/log.h"

namespace vz::obo {
namespace {

constexpr std::string_view kTarget = "voroved::obo_processor";

// The text after some replacements, as pieces: spans of the original chunk, and owned text (the
// markers inserted so far, with whatever of them later needles left). Two owned pieces are never
// neighbours, and no piece is empty. Owned text lives in `texts_`; pieces are plain values, so
// that inserting and removing them moves memory and nothing else. `orig` of an owned piece is
// where the original text before it ends, so `orig` never decreases along the pieces.
// The first bytes of owned text by which a needle that runs into it is found.
constexpr std::size_t kHeadBytes = 4;

struct Piece {
  bool owned = false;
  std::size_t orig = 0;   // original pieces: offset in the chunk
  std::size_t len = 0;
  std::size_t text = 0;   // owned pieces: index into the owned texts
  std::size_t start = 0;  // position in the current text
};

class PieceText {
 public:
  explicit PieceText(std::string_view chunk) : chunk_(chunk) {
    if (!chunk.empty()) pieces_.push_back(Piece{false, 0, chunk.size(), 0, 0});
    total_ = chunk.size();
  }

  const std::vector<Piece>& pieces() const { return pieces_; }
  std::size_t size() const { return total_; }
  bool owned_byte(unsigned char c) const { return owned_bytes_[c]; }
  const std::vector<std::string>& heads() const { return heads_; }
  const char* data_of(const Piece& p) const { return p.owned ? texts_[p.text].data() : chunk_.data() + p.orig; }

  // The piece that holds position `pos` (< size()).
  std::size_t piece_at(std::size_t pos) const {
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), pos,
                               [](std::size_t v, const Piece& p) { return v < p.start; });
    return static_cast<std::size_t>(it - pieces_.begin()) - 1;
  }

  // The original piece that holds chunk bytes [orig, orig + len) whole, if any.
  const Piece* original_holding(std::size_t orig, std::size_t len) const {
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), orig,
                               [](std::size_t v, const Piece& p) { return v < p.orig; });
    while (it != pieces_.begin()) {
      --it;
      if (!it->owned) return orig + len <= it->orig + it->len ? &*it : nullptr;
      if (it->orig < orig) return nullptr;  // an owned piece ends what came before
    }
    return nullptr;
  }

  // Whether `needle` stands at `pos` of the current text.
  bool matches_at(std::size_t pos, std::string_view needle) const {
    if (pos + needle.size() > total_) return false;
    std::size_t i = piece_at(pos);
    std::size_t done = 0;
    std::size_t off = pos - pieces_[i].start;
    while (done < needle.size()) {
      const Piece& p = pieces_[i];
      const std::size_t n = std::min(p.len - off, needle.size() - done);
      if (std::memcmp(data_of(p) + off, needle.data() + done, n) != 0) return false;
      done += n;
      ++i;
      off = 0;
    }
    return true;
  }

  // Replaces the ranges [pos, pos + len) (ascending, not overlapping) by `replacement`, the last
  // first, so that the positions of those before stay valid.
  void replace(const std::vector<std::size_t>& positions, std::size_t len, std::string_view replacement) {
    std::size_t first_changed = pieces_.size();
    for (unsigned char c : replacement) owned_bytes_[c] = true;
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
      const std::size_t pos = *it, end = pos + len;
      std::size_t i = piece_at(pos), j = piece_at(end - 1);
      // The owned text of the new run: what stays of piece i before the match when it is owned,
      // or the owned piece before it; the replacement; the same after the match.
      std::string run;
      std::vector<Piece> out;
      const Piece first = pieces_[i], last = pieces_[j];
      // New pieces keep starts in the old positions until all matches are replaced: the earlier
      // matches are looked up by them.
      std::size_t run_start = pos;
      if (pos > first.start) {
        const std::size_t keep = pos - first.start;
        if (first.owned) {
          run.assign(texts_[first.text], 0, keep);
          run_start = first.start;
        } else {
          out.push_back(Piece{false, first.orig, keep, 0, first.start});
        }
      } else if (i > 0 && pieces_[i - 1].owned) {
        --i;
        run = std::move(texts_[pieces_[i].text]);
        run_start = pieces_[i].start;
      }
      run.append(replacement);
      std::string_view after;
      std::optional<Piece> after_orig;
      if (end < last.start + last.len) {
        const std::size_t from = end - last.start;
        if (last.owned) after = std::string_view(texts_[last.text]).substr(from);
        else after_orig = Piece{false, last.orig + from, last.len - from, 0, end};
      } else if (j + 1 < pieces_.size() && pieces_[j + 1].owned) {
        ++j;
        after = texts_[pieces_[j].text];
      }
      run.append(after);
      for (std::size_t k = i; k <= j; ++k) {
        if (pieces_[k].owned) release_text(pieces_[k].text);
      }
      out.push_back(Piece{true, 0, run.size(), new_text(std::move(run)), run_start});
      if (after_orig) out.push_back(*after_orig);
      pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(i), pieces_.begin() + static_cast<std::ptrdiff_t>(j + 1));
      pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(i), out.begin(), out.end());
      first_changed = std::min(first_changed, i);
    }
    std::size_t start = first_changed == 0 ? 0 : pieces_[first_changed - 1].start + pieces_[first_changed - 1].len;
    std::size_t orig_end = 0;
    if (first_changed > 0) {
      const Piece& prev = pieces_[first_changed - 1];
      orig_end = prev.owned ? prev.orig : prev.orig + prev.len;
    }
    for (std::size_t k = first_changed; k < pieces_.size(); ++k) {
      Piece& p = pieces_[k];
      p.start = start;
      start += p.len;
      if (p.owned) p.orig = orig_end;
      else orig_end = p.orig + p.len;
    }
    total_ = start;
  }

 private:
  std::size_t new_text(std::string text) {
    // Owned text is made of the replacements and of pieces of earlier owned text: the bytes of
    // the replacement (noted in replace()) are all it can add.
    std::string_view head = std::string_view(text).substr(0, kHeadBytes);
    if (std::find(heads_.begin(), heads_.end(), head) == heads_.end()) heads_.emplace_back(head);
    if (!free_.empty()) {
      const std::size_t id = free_.back();
      free_.pop_back();
      texts_[id] = std::move(text);
      return id;
    }
    texts_.push_back(std::move(text));
    return texts_.size() - 1;
  }
  void release_text(std::size_t id) {
    std::string().swap(texts_[id]);
    free_.push_back(id);
  }

  std::string_view chunk_;
  std::vector<Piece> pieces_;
  std::vector<std::string> texts_;
  std::array<bool, 256> owned_bytes_{};  // every byte that owned text holds or held
  std::vector<std::string> heads_;       // every head owned text has or had
  std::vector<std::size_t> free_;
  std::size_t total_ = 0;
};

std::string joined(const PieceText& t) {
  std::string out;
  out.reserve(t.size());
  for (const Piece& p : t.pieces()) out.append(t.data_of(p), p.len);
  return out;
}

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Finds needles by a key of their first bytes in one pass over the text: the key of every text
// position is computed, tested against a small bit filter, then looked up; the needles with that
// key are compared in full.
class AnchorScan {
 public:
  void add(std::uint64_t key, std::size_t needle) { entries_.push_back({key, needle}); }
  bool empty() const { return entries_.empty(); }

  // Builds the filter (about 32 bits per key) and the table; call once, after the last add().
  void finish() {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    filter_bits_ = 16;
    while ((std::size_t{1} << filter_bits_) < entries_.size() * 32 && filter_bits_ < 26) ++filter_bits_;
    filter_.assign((std::size_t{1} << filter_bits_) / 64, 0);
    table_bits_ = 4;
    while ((std::size_t{1} << table_bits_) < entries_.size() * 2) ++table_bits_;
    table_.assign(std::size_t{1} << table_bits_, kEmpty);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::uint64_t key = entries_[i].key;
      const std::uint64_t f = mix(key) >> (64 - filter_bits_);
      filter_[f / 64] |= std::uint64_t{1} << (f % 64);
      if (i > 0 && entries_[i - 1].key == key) continue;  // the run of equal keys starts at its first
      std::size_t t = slot_of(key);
      while (table_[t] != kEmpty) t = (t + 1) & (table_.size() - 1);
      table_[t] = static_cast<std::uint32_t>(i);
    }
  }

  // Calls found(pos, needle index) for every needle whose key this is; false when found() says stop.
  template <class Found>
  bool test(std::uint64_t key, std::size_t pos, Found&& found) const {
    const std::uint64_t f = mix(key) >> (64 - filter_bits_);
    if (!(filter_[f / 64] >> (f % 64) & 1)) return true;
    for (std::size_t t = slot_of(key); table_[t] != kEmpty; t = (t + 1) & (table_.size() - 1)) {
      std::size_t i = table_[t];
      if (entries_[i].key != key) continue;
      for (; i < entries_.size() && entries_[i].key == key; ++i) {
        if (!found(pos, entries_[i].needle)) return false;
      }
      return true;
    }
    return true;
  }

 private:
  struct Entry {
    std::uint64_t key;
    std::size_t needle;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static std::uint64_t mix(std::uint64_t key) { return key * 0x9E3779B97F4A7C15ULL; }
  std::size_t slot_of(std::uint64_t key) const {
    return static_cast<std::size_t>((key ^ (key >> 31)) * 0xD6E8FEB86659FD93ULL >> (64 - table_bits_));
  }

  std::vector<Entry> entries_;
  int filter_bits_ = 16, table_bits_ = 4;
  std::vector<std::uint64_t> filter_;
  std::vector<std::uint32_t> table_;
};

// The key of a needle of at least 8 bytes is a hash of its first `width` bytes, the same width
// for every needle: the length of the shortest needle, at most 32. One key per text position, and
// a long one keeps repetitive text from matching some needle's key at almost every position. Keys
// of different positions are independent, so the scan is not one long chain of dependent steps.
constexpr std::size_t kMaxKeyWidth = 32;

struct KeyShape {
  std::size_t width = 8;
  std::size_t second = 0, third = 0, last = 0;  // offsets of the 8-byte loads after the first
  explicit KeyShape(std::size_t w) : width(w), second((w - 8) / 3), third(2 * (w - 8) / 3), last(w - 8) {}
  std::uint64_t operator()(const char* p) const {
    const std::uint64_t a = load8(p), b = load8(p + second), c = load8(p + third), d = load8(p + last);
    std::uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL) ^ (c * 0x165667B19E3779F9ULL) ^ d;
    return h ^ (h >> 29);
  }
};

// Every occurrence (overlapping ones included) of each needle in `text`, ascending; false when
// there are more than `limit` in all.
bool find_occurrences(std::string_view text, const std::vector<std::string_view>& needles,
                      std::vector<std::vector<std::size_t>>& occ, std::size_t limit) {
  occ.assign(needles.size(), {});
  std::size_t total = 0;
  std::size_t width = kMaxKeyWidth;
  for (std::string_view n : needles) {
    if (n.size() >= 8) width = std::min(width, n.size());
  }
  const KeyShape key(width);
  AnchorScan keys;
  for (std::size_t i = 0; i < needles.size(); ++i) {
    std::string_view n = needles[i];
    if (n.size() >= 8) {
      keys.add(key(n.data()), i);
    } else if (!n.empty()) {  // short needles are searched for one by one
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
  if (keys.empty()) return true;
  keys.finish();
  const char* base = text.data();
  auto found = [&](std::size_t pos, std::size_t i) {
    std::string_view n = needles[i];
    if (pos + n.size() > text.size() || std::memcmp(base + pos, n.data(), n.size()) != 0) return true;
    occ[i].push_back(pos);
    return ++total <= limit;
  };
  for (std::size_t pos = 0; pos + width <= text.size(); ++pos) {
    if (!keys.test(key(base + pos), pos, found)) return false;
  }
  return true;
}

// Offsets j (1 <= j < needle length) at which the needle's bytes agree with `head` for as far as
// both reach: where a match starting j bytes before some owned text could run into it.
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
// places where it runs into or starts inside inserted text, which are checked one by one. Taking
// the leftmost match and skipping what it covers gives exactly the passes of replace_all_bytes.
std::string redact_nmers(std::string_view chunk, const std::vector<std::string_view>& needles) {
  std::vector<std::vector<std::size_t>> occ;
  // Pathological inputs (a needle occurring at almost every position, many times over) would make
  // the occurrence lists large: the plain passes are used instead.
  if (!find_occurrences(chunk, needles, occ, 4 * chunk.size() + 4096)) return redact_nmers_sequential(chunk, needles);

  PieceText text(chunk);
  struct Candidate {
    std::size_t pos;
    bool known;  // an original occurrence inside untouched text: no check needed
  };
  std::vector<Candidate> cands;
  std::vector<std::size_t> chosen;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> heads;
  for (std::size_t k = 0; k < needles.size(); ++k) {
    std::string_view n = needles[k];
    if (n.empty()) continue;
    cands.clear();
    const auto& pieces = text.pieces();
    // Original occurrences that lie inside one untouched piece.
    for (std::size_t o : occ[k]) {
      if (const Piece* p = text.original_holding(o, n.size())) cands.push_back({p->start + (o - p->orig), true});
    }
    // Matches that touch inserted text: starting inside it, or starting before it and running in.
    // Inserted text is made of marker bytes only, and begins with one of few heads: most needles
    // can do neither, which is known without looking at the pieces.
    const bool may_start_inside = text.owned_byte(static_cast<unsigned char>(n[0]));
    // A match that starts inside owned text holds owned bytes up to where it leaves it: when the
    // needle has a byte owned text never held, at `foreign`, the match leaves the owned piece
    // before that byte, so it starts in the piece's last `foreign` bytes.
    std::size_t foreign = 0;
    while (foreign < n.size() && text.owned_byte(static_cast<unsigned char>(n[foreign]))) ++foreign;
    heads.clear();
    bool may_run_in = false;
    if (n.size() >= 2) {
      for (const std::string& h : text.heads()) {
        heads.emplace_back(h, head_offsets(n, h));
        may_run_in = may_run_in || !heads.back().second.empty();
      }
    }
    for (const Piece& p : pieces) {
      if (!may_start_inside && !may_run_in) break;
      if (!p.owned) continue;
      const char* data = text.data_of(p);
      const char* end = data + p.len;
      const char* from = foreign < n.size() && p.len > foreign ? end - foreign : data;
      for (const char* c = from; may_start_inside && (c = static_cast<const char*>(std::memchr(c, n[0], end - c))) != nullptr;
           ++c) {
        // What lies inside this piece must agree; the rest is checked with the candidate.
        const std::size_t inside = std::min<std::size_t>(n.size(), end - c);
        if (std::memcmp(c, n.data(), inside) != 0) continue;
        cands.push_back({p.start + static_cast<std::size_t>(c - data), inside == n.size()});
      }
      if (!may_run_in) continue;
      std::string_view head = std::string_view(data, p.len).substr(0, kHeadBytes);
      auto h = std::find_if(heads.begin(), heads.end(), [&](const auto& e) { return e.first == head; });
      for (std::size_t j : h->second) {
        if (j <= p.start) cands.push_back({p.start - j, false});
      }
    }
    if (cands.empty()) continue;
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
      return a.pos != b.pos ? a.pos < b.pos : a.known > b.known;
    });
    chosen.clear();
    std::size_t end = 0;
    for (const Candidate& c : cands) {
      if (c.pos < end || (!chosen.empty() && c.pos == chosen.back())) continue;
      if (!c.known && !text.matches_at(c.pos, n)) continue;
      chosen.push_back(c.pos);
      end = c.pos + n.size();
    }
    if (!chosen.empty()) text.replace(chosen, n.size(), redaction_marker(n.size()));
  }
  return joined(text);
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
