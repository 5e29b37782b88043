#include "obo/redaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "common/log.h"

namespace vz::obo {
namespace {

constexpr std::string_view kTarget = "voroved::obo_processor";

// The text after some replacements, as pieces: spans of the original chunk, and owned text (the
// markers inserted so far, with whatever of them later needles left). Two owned pieces are never
// neighbours, and an owned piece is never empty.
struct Piece {
  bool owned = false;
  std::size_t orig = 0;  // original pieces: offset in the chunk
  std::size_t len = 0;
  std::string text;      // owned pieces
  std::size_t start = 0; // position in the current text
};

class PieceText {
 public:
  explicit PieceText(std::string_view chunk) : chunk_(chunk) {
    if (!chunk.empty()) pieces_.push_back(Piece{false, 0, chunk.size(), {}, 0});
    total_ = chunk.size();
  }

  const std::vector<Piece>& pieces() const { return pieces_; }
  std::size_t size() const { return total_; }
  const char* data_of(const Piece& p) const { return p.owned ? p.text.data() : chunk_.data() + p.orig; }

  // Whether `needle` stands at `pos` of the current text.
  bool matches_at(std::size_t pos, std::string_view needle) const {
    if (pos + needle.size() > total_) return false;
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), pos,
                               [](std::size_t v, const Piece& p) { return v < p.start; });
    std::size_t i = static_cast<std::size_t>(it - pieces_.begin()) - 1;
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

  // Replaces the ranges [pos, pos + len) (ascending, not overlapping) by `replacement`.
  void replace(const std::vector<std::size_t>& positions, std::size_t len, std::string_view replacement) {
    std::vector<Piece> out;
    out.reserve(pieces_.size() + 2 * positions.size());
    std::size_t pi = 0;      // current old piece
    std::size_t cursor = 0;  // position in the old text up to which pieces are emitted
    auto emit = [&](std::size_t to) {  // emits old text [cursor, to)
      while (cursor < to) {
        Piece& p = pieces_[pi];
        const std::size_t off = cursor - p.start;
        const std::size_t n = std::min(p.len - off, to - cursor);
        if (p.owned) add_owned(out, std::string_view(p.text).substr(off, n), off == 0 && n == p.len ? &p.text : nullptr);
        else add_orig(out, p.orig + off, n);
        cursor += n;
        if (off + n == p.len) ++pi;
      }
    };
    auto skip = [&](std::size_t to) {
      while (cursor < to) {
        const Piece& p = pieces_[pi];
        const std::size_t n = std::min(p.start + p.len - cursor, to - cursor);
        cursor += n;
        if (cursor == p.start + p.len) ++pi;
      }
    };
    for (std::size_t pos : positions) {
      emit(pos);
      skip(pos + len);
      add_owned(out, replacement, nullptr);
    }
    emit(total_);
    std::size_t start = 0;
    for (Piece& p : out) {
      p.start = start;
      start += p.len;
    }
    total_ = start;
    pieces_ = std::move(out);
  }

 private:
  static void add_orig(std::vector<Piece>& out, std::size_t orig, std::size_t len) {
    if (len == 0) return;
    out.push_back(Piece{false, orig, len, {}, 0});
  }
  // `whole`: the old piece's text when all of it is emitted (moved instead of copied).
  static void add_owned(std::vector<Piece>& out, std::string_view text, std::string* whole) {
    if (text.empty()) return;
    if (!out.empty() && out.back().owned) {
      out.back().text.append(text);
      out.back().len += text.size();
      return;
    }
    Piece p;
    p.owned = true;
    p.text = whole ? std::move(*whole) : std::string(text);
    p.len = p.text.size();
    out.push_back(std::move(p));
  }

  std::string_view chunk_;
  std::vector<Piece> pieces_;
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

// Every occurrence (overlapping ones included) of each needle in `text`, ascending; false when
// there are more than `limit` in all.
bool find_occurrences(std::string_view text, const std::vector<std::string_view>& needles,
                      std::vector<std::vector<std::size_t>>& occ, std::size_t limit) {
  occ.assign(needles.size(), {});
  std::size_t total = 0;
  // Needles of at least 8 bytes are found in one pass over the text by their first 8 bytes.
  constexpr int kFilterBits = 16;
  std::vector<std::uint64_t> filter((std::size_t{1} << kFilterBits) / 64, 0);
  auto slot = [](std::uint64_t anchor) { return (anchor * 0x9E3779B97F4A7C15ULL) >> (64 - kFilterBits); };
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_anchor;
  for (std::size_t i = 0; i < needles.size(); ++i) {
    std::string_view n = needles[i];
    if (n.size() < 8) {
      if (n.empty()) continue;
      for (std::size_t pos = 0; pos + n.size() <= text.size();) {
        const void* hit = ::memmem(text.data() + pos, text.size() - pos, n.data(), n.size());
        if (hit == nullptr) break;
        const std::size_t at = static_cast<const char*>(hit) - text.data();
        occ[i].push_back(at);
        if (++total > limit) return false;
        pos = at + 1;
      }
      continue;
    }
    const std::uint64_t anchor = load8(n.data());
    const std::uint64_t s = slot(anchor);
    filter[s / 64] |= std::uint64_t{1} << (s % 64);
    by_anchor[anchor].push_back(i);
  }
  if (by_anchor.empty() || text.size() < 8) return true;
  const char* base = text.data();
  const std::size_t last = text.size() - 8;
  for (std::size_t pos = 0; pos <= last; ++pos) {
    const std::uint64_t w = load8(base + pos);
    const std::uint64_t s = slot(w);
    if (!(filter[s / 64] >> (s % 64) & 1)) continue;
    auto it = by_anchor.find(w);
    if (it == by_anchor.end()) continue;
    for (std::size_t i : it->second) {
      std::string_view n = needles[i];
      if (pos + n.size() > text.size()) continue;
      if (std::memcmp(base + pos + 8, n.data() + 8, n.size() - 8) != 0) continue;
      occ[i].push_back(pos);
      if (++total > limit) return false;
    }
  }
  return true;
}

// Offsets j (1 <= j < needle length) at which the needle's bytes agree with `head` for as far as
// both reach: where a match starting j bytes before some owned text could run into it.
std::vector<std::size_t> head_offsets(std::string_view needle, std::string_view head) {
  std::vector<std::size_t> out;
  for (std::size_t j = 1; j < needle.size(); ++j) {
    const std::size_t n = std::min(head.size(), needle.size() - j);
    if (std::memcmp(needle.data() + j, head.data(), n) == 0) out.push_back(j);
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
  for (std::size_t k = 0; k < needles.size(); ++k) {
    std::string_view n = needles[k];
    if (n.empty()) continue;
    cands.clear();
    const auto& pieces = text.pieces();
    // Original occurrences that lie inside one untouched piece.
    std::size_t pi = 0;
    for (std::size_t o : occ[k]) {
      while (pi < pieces.size() && (pieces[pi].owned || pieces[pi].orig + pieces[pi].len <= o)) ++pi;
      if (pi == pieces.size()) break;
      const Piece& p = pieces[pi];
      if (o >= p.orig && o + n.size() <= p.orig + p.len) cands.push_back({p.start + (o - p.orig), true});
    }
    // Matches that touch inserted text: starting inside it, or starting before it and running in.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> heads;  // a few distinct heads
    for (const Piece& p : pieces) {
      if (!p.owned) continue;
      for (const char* c = p.text.data(); (c = static_cast<const char*>(
                                              std::memchr(c, n[0], p.text.data() + p.len - c))) != nullptr;
           ++c) {
        cands.push_back({p.start + static_cast<std::size_t>(c - p.text.data()), false});
      }
      if (n.size() < 2) continue;
      std::string_view head = std::string_view(p.text).substr(0, 4);
      auto h = std::find_if(heads.begin(), heads.end(), [&](const auto& e) { return e.first == head; });
      if (h == heads.end()) {
        heads.emplace_back(std::string(head), head_offsets(n, head));
        h = heads.end() - 1;
      }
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
