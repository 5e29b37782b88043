// The text normaliser's entry points: the steps in order (escape passes, escape_decoder.cpp; the
// text repairer; the character map, identifier rewrite and line trimming, char_map.cpp; NFC, nfc.cpp),
// the quick scans that tell a text which they leave alone, and long blocks normalised line by line and
// in pieces on several threads.
#include "pipeline/text_normalizer.h"

#include <cxxabi.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <immintrin.h>

#include "common/log.h"
#include "common/runtime.h"
#include "common/threads.h"
#include "pipeline/text_repair.h"
#include "common/utf8.h"
#include "pipeline/char_map.h"
#include "pipeline/escape_decoder.h"
#include "pipeline/nfc.h"

namespace vz::pipeline {

using text_steps::end_before_space;
using text_steps::InPlaceOut;
using text_steps::is_ascii_letter;
using text_steps::is_ascii_space;
using text_steps::join_identifiers;
using text_steps::kNfcPiece;
using text_steps::map_and_trim;
using text_steps::map_and_trim_fits;
using text_steps::map_characters;
using text_steps::space_at;
using text_steps::to_nfc;
using text_steps::trim_line_ends_of;
using text_steps::trim_lines;

namespace {

// A byte at i of the text p[0, n) that some step would change or must look at: non-ASCII (repair,
// character map, NFC), a backslash (escapes), tab and carriage return (character map), white space
// other than a line feed before a line feed (line trimming), a slash starting "/x_y".
inline bool changes_at(const unsigned char* p, std::size_t n, std::size_t i) {
  const unsigned char c = p[i];
  if (c >= 0x80 || c == '\\' || c == 0x09 || c == 0x0D) return true;
  if (c == '\n' && i > 0 && p[i - 1] != '\n' && is_ascii_space(p[i - 1])) return true;
  return c == '/' && i + 3 < n && is_ascii_letter(static_cast<char>(p[i + 1])) && p[i + 2] == '_' &&
         is_ascii_letter(static_cast<char>(p[i + 3]));
}

// The steps of unchanged_range 32 bytes at a time, with AVX2, from `i` on while 32 bytes are left
// before `to`; false at a byte that changes.
__attribute__((target("avx2"))) bool unchanged_steps_avx2(const unsigned char* p, std::size_t n, std::size_t& i,
                                                          std::size_t to) {
  const __m256i line_feed = _mm256_set1_epi8('\n'), space = _mm256_set1_epi8(' '), vt = _mm256_set1_epi8(0x0B),
                ff = _mm256_set1_epi8(0x0C), backslash = _mm256_set1_epi8('\\'), tab = _mm256_set1_epi8(0x09),
                cr = _mm256_set1_epi8(0x0D), slash = _mm256_set1_epi8('/');
  for (; i + 32 <= to; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 1));
    const __m256i line_end = _mm256_and_si256(
        _mm256_cmpeq_epi8(v, line_feed),
        _mm256_or_si256(_mm256_cmpeq_epi8(before, space),
                        _mm256_or_si256(_mm256_cmpeq_epi8(before, vt), _mm256_cmpeq_epi8(before, ff))));
    const __m256i marks = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, backslash), _mm256_cmpeq_epi8(v, tab)),
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, cr), _mm256_cmpeq_epi8(v, slash)), line_end));
    // Bytes from 0x80 on carry their top bit: one mask for them and the marked ones.
    if (_mm256_movemask_epi8(_mm256_or_si256(v, marks)) != 0) {
      for (std::size_t k = i; k < i + 32; ++k)
        if (changes_at(p, n, k)) return false;
    }
  }
  return true;
}

// Whether no byte in [from, to) of p[0, n) changes (from >= 1: each byte is read with the one before).
bool unchanged_range(const unsigned char* p, std::size_t n, std::size_t from, std::size_t to) {
  std::size_t i = from;
  if (to - from >= 64 && utf8::avx2_scans() && !unchanged_steps_avx2(p, n, i, to)) return false;
  while (i + 16 <= to) {
    const utf8::V16 v = utf8::load16(p + i);
    const utf8::V16 before = utf8::load16(p + i - 1);
    const auto flags = (v >= 0x80) | (v == '\\') | (v == 0x09) | (v == 0x0D) | (v == '/') |
                       ((v == '\n') & ((before == ' ') | (before == 0x0B) | (before == 0x0C)));
    if (utf8::any(flags)) {
      for (std::size_t k = i; k < i + 16; ++k)
        if (changes_at(p, n, k)) return false;
    }
    i += 16;
  }
  for (; i < to; ++i)
    if (changes_at(p, n, i)) return false;
  return true;
}

// Texts from this long on are checked in pieces side by side, each at least this long.
constexpr std::size_t kCheckInPiecesMinimum = 8 << 20;
constexpr std::size_t kCheckPieceMinimum = 2 << 20;
constexpr std::size_t kCheckMostPieces = 8;
// A piece looks at whether another found a change after every this many bytes.
constexpr std::size_t kCheckStep = 256 << 10;

}  // namespace

bool normalizes_to_itself(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return true;
  if (is_ascii_space(p[0]) || is_ascii_space(p[n - 1])) return false;  // trimmed at both ends
  if (changes_at(p, n, 0)) return false;
  const std::size_t pieces = n < kCheckInPiecesMinimum ? 1 : pieces_for(n, kCheckPieceMinimum, kCheckMostPieces);
  if (pieces < 2) return unchanged_range(p, n, 1, n);
  std::atomic<bool> changed{false};
  const std::vector<std::exception_ptr> faults = on_threads(pieces, [&](std::size_t k) {
    const std::size_t end = k + 1 == pieces ? n : n / pieces * (k + 1);
    for (std::size_t i = std::max<std::size_t>(n / pieces * k, 1); i < end && !changed.load(std::memory_order_relaxed);
         i += kCheckStep) {
      if (!unchanged_range(p, n, i, std::min(end, i + kCheckStep))) changed.store(true, std::memory_order_relaxed);
      runtime::stop_point();
    }
  });
  for (const std::exception_ptr& fault : faults)
    if (fault) return false;  // not known: the full steps decide
  return !changed.load();
}

std::optional<std::string_view> normalizes_to_trimmed(std::string_view text) {
  // ASCII white space at the ends is all removed (the tab and carriage return the character map
  // turns into a space and a line feed included); a middle that normalises to itself is kept as
  // it is, since no step acts across the white space that bounds it.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t b = 0, e = text.size();
  while (b < e && is_ascii_space(p[b])) ++b;
  while (e > b && is_ascii_space(p[e - 1])) --e;
  const std::string_view inner = text.substr(b, e - b);
  if (!normalizes_to_itself(inner)) return std::nullopt;
  return inner;
}

namespace {

// utf8::valid_prefix of a text that may be long, a block of about runtime::kStopStep bytes at a
// time with a stop point between blocks. A block ends before a byte that starts a character, or
// after three continuation bytes in a row, after which none can belong to a well-formed sequence:
// no sequence runs across a cut, so the blocks give the offset the whole text gives.
std::size_t valid_prefix_stopping(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t from = 0;
  while (n - from > runtime::kStopStep) {
    std::size_t end = from + runtime::kStopStep;
    for (std::size_t k = 0; k < 4; ++k) {
      if ((p[end - k] & 0xC0) != 0x80) {
        end -= k;
        break;
      }
    }
    const std::size_t bad = utf8::valid_prefix(text.substr(from, end - from));
    if (bad != end - from) return from + bad;
    from = end;
    runtime::stop_point();
  }
  return from + utf8::valid_prefix(text.substr(from));
}

// Runs the text repairer on valid UTF-8 `text` when it is short enough; returns whether it gave
// a repaired text, which is then in `out`. A fault of the repairer is logged and leaves the text.
bool repair_into(std::string_view text, detail::TextRepairer repair, std::string& out) {
  if (text.size() > kTextRepairLimit) return false;
  try {
    if (auto fixed = repair(text)) {
      out = std::move(*fixed);
      return true;
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: never swallowed
  } catch (...) {
    VZ_WARN(kTextNormalizerTarget, "repair_mojibake panicked on input of {} bytes, skipping encoding fix",
            text.size());
  }
  return false;
}

}  // namespace

namespace detail {

std::string normalize_owned_with(std::string text, TextRepairer repair) {
  if (std::string repaired; repair_into(text, repair, repaired)) text.swap(repaired);
  InPlaceOut out(text);
  if (!map_and_trim_fits(text)) {  // the steps of normalize_in_steps, the map in place
    const bool non_ascii = map_characters(std::string_view(text), out);
    text.resize(out.size());
    join_identifiers(text);
    if (non_ascii) to_nfc(text, kNfcPiece);
    trim_lines(text);
    return text;
  }
  bool slash = false;
  if (!map_and_trim(std::string_view(text), out, slash, true, true)) {
    throw std::logic_error("in-place normalisation met a character its scan let through");
  }
  text.resize(out.size());
  if (slash) join_identifiers(text);
  return text;
}

std::string normalize_text_block_with(std::string_view text, TextRepairer repair) {
  std::string sanitized;
  if (const std::size_t bad = valid_prefix_stopping(text); bad != text.size()) {
    utf8::decode_lossy(text, sanitized, bad);
    text = sanitized;
  }
  return normalize_valid_with(text, repair);
}

std::string normalize_valid_with(std::string_view text, TextRepairer repair) {
  std::string repaired;
  if (repair_into(text, repair, repaired)) text = repaired;

  std::string out;
  bool slash = false;
  if (map_and_trim_fits(text) && map_and_trim(text, out, slash, true, true)) {
    if (slash) join_identifiers(out);
    return out;
  }
  return normalize_in_steps(text);
}

std::string normalize_in_steps(std::string_view valid_text) {
  std::string out;
  const bool non_ascii = map_characters(valid_text, out);
  join_identifiers(out);
  if (non_ascii) to_nfc(out, kNfcPiece);
  trim_lines(out);
  return out;
}

void to_nfc_in_pieces(std::string& text, std::size_t piece) { to_nfc(text, piece); }

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Long blocks, line by line
//
// Every step but the repair and the trimming at both ends of the text keeps to lines, so a text
// may be normalised a stretch of lines at a time: the escape passes never change a line feed nor
// a carriage return and never read across one unless an escape begins just before it; the map and
// the identifier rewrite act on characters and runs of four ASCII bytes; line feeds and carriage
// returns are inert, so NFC leaves the text on either side of them alone; and each line is trimmed
// by itself. Lines of ASCII text without backslashes are mapped, rewritten and trimmed as they are
// read; a stretch of lines around any other byte goes through the escape passes and the steps.

namespace {

// The output of the line-wise form. While it equals a stretch of the text it reads, it holds no
// bytes of its own: the first byte that differs copies that stretch into a string of its own, or
// into the room it was given (a piece's place in a buffer the pieces share) while it fits there.
class LazyOut {
 public:
  explicit LazyOut(std::string_view text, char* room = nullptr, std::size_t room_size = 0)
      : t_(text.data()), n_(text.size()), room_(room), room_size_(room_size) {}

  const char* data() const { return same_ ? t_ + base_ : room_ != nullptr ? room_ : s_.data(); }
  std::size_t size() const { return same_ ? size_ : room_ != nullptr ? used_ : s_.size(); }
  // Whether the output is a stretch of the text (data() points into it).
  bool same() const { return same_; }

  void append(const char* bytes, std::size_t len) {
    if (same_) {
      const std::size_t at = base_ + size_;
      if (bytes == t_ + at || (len <= n_ - at && std::memcmp(bytes, t_ + at, len) == 0)) {
        size_ += len;
        return;
      }
      own();
    }
    if (room_ != nullptr) {
      if (len <= room_size_ - used_) {
        std::memcpy(room_ + used_, bytes, len);
        used_ += len;
        return;
      }
      s_.reserve(used_ + len + n_ / 16 + 64);  // outgrown the room: a string of its own from here
      s_.assign(room_, used_);
      room_ = nullptr;
    }
    s_.append(bytes, len);
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char c) { append(&c, 1); }
  void resize(std::size_t w) {  // never grows
    if (same_) size_ = w;
    else if (room_ != nullptr) used_ = w;
    else s_.resize(w);
  }
  // While empty: the output goes on at `at` of the text (white space at its start is skipped).
  void start_at(std::size_t at) {
    if (same_ && size_ == 0) base_ = at;
  }
  // The output, or nothing when it is the whole text itself.
  std::optional<std::string> take() {
    if (!same_) return room_ != nullptr ? std::string(room_, used_) : std::move(s_);
    if (base_ == 0 && size_ == n_) return std::nullopt;
    return std::string(t_ + base_, size_);
  }

 private:
  void own() {
    same_ = false;
    if (room_ != nullptr && size_ <= room_size_) {
      std::memcpy(room_, t_ + base_, size_);
      used_ = size_;
      return;
    }
    room_ = nullptr;
    s_.reserve(n_ - base_ + 64);  // the steps rarely lengthen a text
    s_.assign(t_ + base_, size_);
  }

  const char* t_;
  std::size_t n_;
  bool same_ = true;
  std::size_t base_ = 0;
  std::size_t size_ = 0;
  char* room_;  // where the output goes once it differs, while it fits; null: into s_
  std::size_t room_size_;
  std::size_t used_ = 0;  // bytes of the room written
  std::string s_;
};

// Whether bytes [i, e) of p hold a byte >= 0x80 or a backslash.
bool has_special(const unsigned char* p, std::size_t i, std::size_t e) {
  for (; i + 16 <= e; i += 16) {
    const utf8::V16 v = utf8::load16(p + i);
    if (utf8::any((v >= 0x80) | (v == '\\'))) return true;
  }
  for (; i < e; ++i)
    if (p[i] >= 0x80 || p[i] == '\\') return true;
  return false;
}

// Stretches of lines normalised by the steps are cut once this long, where a cut is safe.
constexpr std::size_t kStretchLimit = 256 * 1024;

// Removes the white space at the end of every line of `s` that a line feed ends. In place.
void trim_line_ends(std::string& s) {
  s.resize(trim_line_ends_of(reinterpret_cast<unsigned char*>(s.data()), 0, s.size()));
}

// Which part of a text a LineWise reads: the whole, or a piece of lines (see Pieces).
struct TextPart {
  bool starts_text = true;  // white space at its start is the text's
  bool ends_text = true;    // white space at its end is the text's
  bool valid = false;       // known to be valid UTF-8 (else checked stretch by stretch)
  char* room = nullptr;     // where its output goes (LazyOut), and how much fits there
  std::size_t room_size = 0;
};

// The line-wise form of decode_escapes_and_normalize without the repair (for texts whose decoded
// form is too long for it). Returns false when the whole text would make one stretch: the caller
// then normalises it whole.
class LineWise {
 public:
  // `whole_allowed`: go on when the whole text makes one stretch (tests, pieces).
  LineWise(std::string_view text, std::size_t stretch_limit, bool whole_allowed, TextPart part = {})
      : text_(text),
        p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        stretch_limit_(stretch_limit),
        whole_allowed_(whole_allowed),
        starts_text_(part.starts_text),
        ends_text_(part.ends_text),
        valid_(part.valid),
        out_(text, part.room, part.room_size) {}

  bool run() {
    std::size_t i = 0;
    runtime::StopPoints stops;  // a long text may stop as it goes
    while (i < n_) {
      stops.at(i);
      if (starts_text_ && out_.size() == 0) {  // white space at the start of the text is dropped
        while (i < n_ && is_ascii_space(p_[i])) {
          ++i;
          if (p_[i - 1] == '\n' || p_[i - 1] == '\r') raw_line_ = i;
        }
        out_.start_at(i);
        if (i == n_) break;
      }
      // The next byte that is not copied as it is.
      std::size_t j = i;
      for (;;) {
        if (j + 16 > n_) {
          while (j < n_ && p_[j] < 0x80 && p_[j] != 0x09 && p_[j] != 0x0A && p_[j] != 0x0D && p_[j] != '/' &&
                 p_[j] != '\\')
            ++j;
          break;
        }
        const utf8::V16 v = utf8::load16(p_ + j);
        const int lane = utf8::first_lane((v >= 0x80) | (v == 0x09) | (v == 0x0A) | (v == 0x0D) | (v == '/') |
                                          (v == '\\'));
        j += static_cast<std::size_t>(lane);
        if (lane < 16) break;
      }
      out_.append(text_.data() + i, j - i);
      if (j == n_) break;
      const unsigned char c = p_[j];
      if (c == 0x09) {
        out_.push_back(' ');
        i = j + 1;
      } else if (c == '/') {
        if (j + 3 < n_ && is_ascii_letter(static_cast<char>(p_[j + 1])) && p_[j + 2] == '_' &&
            is_ascii_letter(static_cast<char>(p_[j + 3]))) {
          out_.push_back(static_cast<char>(p_[j + 1]));
          out_.push_back(static_cast<char>(p_[j + 3]));
          i = j + 4;
        } else {
          out_.push_back('/');
          i = j + 1;
        }
      } else if (c == 0x0A || c == 0x0D) {  // a line feed, or a carriage return that the map makes one
        trim_line();
        out_.push_back('\n');
        i = raw_line_ = j + 1;
        out_line_ = out_.size();
      } else {  // the line goes through the steps, with the lines it needs around it
        const std::size_t end = stretch_end(j);
        if (raw_line_ == 0 && end == n_ && !whole_allowed_) return false;
        out_.resize(out_line_);
        stretch(raw_line_, end);
        i = raw_line_ = end;
        out_line_ = out_.size();
      }
    }
    if (ends_text_) {
      out_line_ = 0;  // white space at the end of the text, line feeds included
      trim_line();
    }
    return true;
  }

  std::optional<std::string> take() { return out_.take(); }
  const LazyOut& out() const { return out_; }
  std::size_t unescaped_size() const { return n_ - stretched_ + stretched_unescaped_; }

 private:
  // Index behind the line feed that ends the line holding i, or n.
  std::size_t line_end(std::size_t i) const {
    const void* nl = std::memchr(p_ + i, '\n', n_ - i);
    return nl ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - p_) + 1 : n_;
  }

  // Where the stretch that begins at raw_line_ and holds the byte at j ends. It takes the lines
  // that follow as long as they hold bytes >= 0x80 or backslashes. Once it holds a backslash it
  // ends only behind a line of at least four other ASCII bytes: an escape reads at most four
  // characters behind its "\u", so none reaches beyond that line, in any pass (a line without
  // backslashes never gets one). Long stretches are cut where that allows.
  std::size_t stretch_end(std::size_t j) const {
    std::size_t e = line_end(j);
    bool backslash = std::memchr(p_ + raw_line_, '\\', e - raw_line_) != nullptr;
    while (e < n_) {
      const std::size_t next = line_end(e);
      if (has_special(p_, e, next)) {
        if (!backslash && e - raw_line_ >= stretch_limit_) break;
        backslash = backslash || std::memchr(p_ + e, '\\', next - e) != nullptr;
        e = next;
        continue;
      }
      if (!backslash) break;
      const bool long_enough = next - e > 4;  // the line feed, if any, and four more bytes
      e = next;
      if (long_enough) break;
    }
    return e;
  }

  // Normalises text [a, e), lines that end with a line feed (or the text's last), by the steps,
  // trimming every line but the last. Appends to the output.
  void stretch(std::size_t a, std::size_t e) {
    const std::string_view part = text_.substr(a, e - a);
    std::string_view view = part;
    if (text_steps::decode_all_escapes_into(part, decoded_, valid_ || utf8::is_valid(part), &spare_)) view = decoded_;
    stretched_ += part.size();
    stretched_unescaped_ += view.size();
    // As normalize_owned_with: map and trim in one pass where NFC changes nothing, in the passes'
    // buffer when they made one.
    std::string& piece = view.data() == decoded_.data() ? decoded_ : piece_;
    bool slash = false;
    bool one_pass = false;
    if (map_and_trim_fits(view)) {
      if (&piece == &decoded_) {
        InPlaceOut in_place(decoded_);
        one_pass = map_and_trim(view, in_place, slash, false, true);
        decoded_.resize(in_place.size());
      } else {
        one_pass = map_and_trim(view, piece_, slash, false, true);
      }
      if (!one_pass) throw std::logic_error("line-wise normalisation met a character its scan let through");
      if (slash) join_identifiers(piece);
    } else {
      piece_.clear();
      const bool non_ascii = map_characters(view, piece_);
      join_identifiers(piece_);
      if (non_ascii) to_nfc(piece_, kNfcPiece);
      trim_line_ends(piece_);
    }
    std::string_view kept = one_pass ? std::string_view(piece) : std::string_view(piece_);
    if (starts_text_ && out_.size() == 0) {  // white space at the start of the text
      const auto* b = reinterpret_cast<const unsigned char*>(kept.data());
      std::size_t lead = 0;
      while (lead < kept.size()) {
        const std::size_t k = space_at(b + lead, b + kept.size());
        if (k == 0) break;
        lead += k;
      }
      kept.remove_prefix(lead);
    }
    out_.append(kept);
  }

  // Removes white space at the end of the output's current line (from out_line_ on).
  void trim_line() {
    out_.resize(end_before_space(reinterpret_cast<const unsigned char*>(out_.data()), out_line_, out_.size()));
  }

  std::string_view text_;
  const unsigned char* p_;
  std::size_t n_;
  std::size_t stretch_limit_;
  bool whole_allowed_;
  bool starts_text_;
  bool ends_text_;
  bool valid_;
  LazyOut out_;
  std::size_t raw_line_ = 0;  // where the current line begins in the text
  std::size_t out_line_ = 0;  // and in the output
  std::size_t stretched_ = 0;            // bytes of the text normalised by the steps
  std::size_t stretched_unescaped_ = 0;  // what the escape passes made of them
  std::string decoded_;
  std::string spare_;  // a second buffer for the escape passes
  std::string piece_;
};

// Whether lines holding bytes >= 0x80 or backslashes make an eighth or more of the lines in four
// samples of `text`: the line-wise form would send most of the text through the steps anyway, in
// stretches, and the whole text goes through them at less cost.
bool special_lines_common(std::string_view text) {
  constexpr std::size_t kSample = 16 * 1024;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t lines = 0;
  std::size_t special = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    std::size_t i = n / 4 * k;
    const std::size_t end = std::min(n, i + kSample);
    while (i < end) {
      const void* nl = std::memchr(p + i, '\n', end - i);
      const std::size_t e = nl ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - p) + 1 : end;
      ++lines;
      special += has_special(p, i, e) ? 1 : 0;
      i = e;
    }
  }
  return special * 8 >= lines;
}

// ---------------------------------------------------------------------------------------------
// Long blocks in pieces, on several threads
//
// A long text is cut into pieces of lines, which are normalised line-wise at the same time, each
// on a thread of its own, straight into their places in one buffer, and then moved together. A cut
// falls behind a line feed that ends a line of ASCII bytes without backslashes, at least five long
// with its line feed, holding a byte that is not white space; or behind one that quiet bytes come
// before (see quiet_before). No stretch of the line-wise form
// reaches beyond such a line (one that holds a backslash ends behind it, any other before it),
// so at the cut the form over the whole text begins a fresh line with nothing pending; and the
// text before the cut normalises to something, so white space behind it is not at the text's
// start. Only the white space at the end of the text may reach back across a cut: it is trimmed
// once the pieces are together. The threads never log: the line-wise form runs only while the
// normaliser's debug records are off, and it writes no other.

// Texts at least this long are normalised in pieces, of at least this many bytes each.
constexpr std::size_t kPieceMinimum = 2 << 20;
// Most pieces a text is cut into.
constexpr std::size_t kMostPieces = 8;
// Room beyond the text's length in the buffer the pieces share, for a last piece that grows.
constexpr std::size_t kPieceSlack = 4096;

// Whether bytes [i, e) of p hold one that is not ASCII white space.
bool has_non_space(const unsigned char* p, std::size_t i, std::size_t e) {
  for (; i < e; ++i)
    if (!is_ascii_space(p[i])) return true;
  return false;
}

// Bytes before a line feed that make a cut behind it by themselves (see quiet_before).
constexpr std::size_t kQuietBefore = 24;
// The bytes an escape may read from its backslash on.
constexpr std::size_t kEscapeReach = 18;

// Whether the kQuietBefore bytes before b (behind a line feed) hold no backslash and no lead byte of
// U+0080..U+00FF (0xC2, 0xC3), and, among their last kQuietBefore - kEscapeReach (beyond the reach
// of an escape that begins before them, which may read a letter as part of itself, as "\t" does),
// one byte of a character that is not white space: ASCII other than white space, or the lead byte
// of a character none of whose kind is (U+0100..U+07FF, U+4000 on). Text without lines of plain ASCII (non-Latin prose) is cut there too. Every escape
// pass copies such bytes as they are (it changes only backslashes, what an escape reads and the
// characters U+0080..U+00FF), so they stay before the cut, unchanged, in every pass; an escape
// reads at most 18 bytes from its backslash, so none that begins before them reaches the cut; the
// character map makes white space only of white space and U+00A0; and the line feed ends a line
// and is inert for NFC. The text before the cut normalises to something, as above.
bool quiet_before(const unsigned char* p, std::size_t b) {
  if (b < kQuietBefore) return false;
  bool mark = false;
  for (std::size_t i = b - kQuietBefore; i < b; ++i) {
    const unsigned char c = p[i];
    if (c == '\\' || c == 0xC2 || c == 0xC3) return false;
    mark = mark || (i >= b - (kQuietBefore - kEscapeReach) &&
                    ((c > 0x20 && c < 0x7F) || (c >= 0xC4 && c <= 0xDF) || (c >= 0xE4 && c <= 0xF4)));
  }
  return mark;
}

// The first cut (see above) behind a line that begins after `from` and before `limit`; 0 when
// there is none, or only at the end of the text.
std::size_t cut_after(const unsigned char* p, std::size_t n, std::size_t from, std::size_t limit) {
  const void* nl = std::memchr(p + from, '\n', n - from);
  if (nl == nullptr) return 0;
  std::size_t a = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - p) + 1;
  while (a < limit) {
    const void* e = std::memchr(p + a, '\n', n - a);
    if (e == nullptr) return 0;
    const std::size_t b = static_cast<std::size_t>(static_cast<const unsigned char*>(e) - p) + 1;
    if ((b - a >= 5 && !has_special(p, a, b) && has_non_space(p, a, b - 1)) || quiet_before(p, b)) {
      return b < n ? b : 0;
    }
    a = b;
  }
  return 0;
}

// Gives back the pages wholly inside [from, to) of a buffer, which pieces wrote before their output
// moved towards the buffer's start: nothing reads them again.
void release_behind(char* from, char* to) {
#if defined(__linux__)
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
  const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(to) & ~(page - 1);
  if (b > a) (void)::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
#else
  (void)from;
  (void)to;
#endif
}

// Moves the outputs of the pieces together at the start of `buffer`, where each piece wrote its
// own at its place in the text (bounds[k]) unless it is a stretch of the text or outgrew that
// place; each ends before the next piece's place begins. The pieces move at the same time: piece
// k's output goes to d (the outputs before it take [0, d)), and only its head, the part that lands
// on the place of an output before it not moved yet, waits (copied aside) until all have moved.
// Every other byte lands behind the outputs still to move before it and before the places of
// those after it. Moving a piece left in its own place reads each byte before writing over it.
void move_together(char* buffer, const std::vector<std::size_t>& bounds,
                   const std::vector<std::unique_ptr<LineWise>>& lines) {
  const std::size_t m = lines.size();
  std::vector<std::size_t> dest(m);
  std::vector<std::size_t> head(m);
  std::size_t d = 0;
  std::size_t placed_end = 0;  // where the outputs in place before piece k end
  std::size_t heads = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const LazyOut& out = lines[k]->out();
    dest[k] = d;
    head[k] = std::min(out.size(), placed_end > d ? placed_end - d : 0);
    heads += head[k];
    if (out.data() == buffer + bounds[k]) placed_end = bounds[k] + out.size();
    d += out.size();
  }
  if (heads > bounds.back() / 16) {  // much shrunk: one after the other, with nothing copied aside
    for (std::size_t k = 0; k < m; ++k) {
      const LazyOut& out = lines[k]->out();
      if (out.data() != buffer + dest[k]) std::memmove(buffer + dest[k], out.data(), out.size());
    }
    return;
  }
  std::vector<std::string> aside(m);
  rethrow_first(on_threads(m, [&](std::size_t k) {
    const LazyOut& out = lines[k]->out();
    aside[k].assign(out.data(), head[k]);
    if (out.data() != buffer + dest[k]) {
      std::memmove(buffer + dest[k] + head[k], out.data() + head[k], out.size() - head[k]);
    }
  }));
  for (std::size_t k = 0; k < m; ++k) std::memcpy(buffer + dest[k], aside[k].data(), head[k]);
}

// What run_pieces did.
struct PiecesRun {
  bool cut = false;   // the text was cut and its pieces normalised (else nothing was done)
  bool valid = true;  // every piece is valid UTF-8 (when asked to check)
  std::size_t unescaped_size = 0;
  std::optional<NormalizedText> text;  // nothing: the text itself
};

// The line-wise form of `text` in at most `count` pieces, each but the first on a thread of its
// own; with `check_utf8`, each piece is checked to be valid UTF-8 first, and nothing is made when
// one is not. A fault of a piece is thrown here, the first piece's first.
PiecesRun run_pieces(std::string_view text, std::size_t count, std::size_t stretch_limit, bool check_utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::vector<std::size_t> bounds{0};
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t from = std::max(n / count * k, bounds.back());
    const std::size_t cut = cut_after(p, n, from, std::max(from, n / count * (k + 1)));
    if (cut > bounds.back()) bounds.push_back(cut);
  }
  PiecesRun run;
  const std::size_t m = bounds.size();
  if (m < 2) return run;
  bounds.push_back(n);
  run.cut = true;

  const std::shared_ptr<char[]> buffer(new char[n + kPieceSlack]);
  std::vector<std::unique_ptr<LineWise>> lines;
  lines.reserve(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t len = bounds[k + 1] - bounds[k];
    // A piece checked to be UTF-8 is checked before it runs.
    const TextPart part{k == 0, k + 1 == m, check_utf8, buffer.get() + bounds[k],
                        len + (k + 1 == m ? kPieceSlack : 0)};
    lines.push_back(std::make_unique<LineWise>(text.substr(bounds[k], len), stretch_limit, true, part));
  }
  std::vector<unsigned char> valid(m, 1);
  const std::vector<std::exception_ptr> faults = on_threads(m, [&](std::size_t k) {
    if (check_utf8 && !is_valid_utf8(text.substr(bounds[k], bounds[k + 1] - bounds[k]))) {
      valid[k] = 0;
      return;
    }
    lines[k]->run();
  });
  for (std::size_t k = 0; k < m; ++k) {
    if (!valid[k]) {
      run.valid = false;
      return run;
    }
  }
  rethrow_first(faults);

  bool itself = true;
  bool fits = true;  // the outputs move together in the buffer without overwriting one not moved
  std::size_t total = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const LazyOut& out = lines[k]->out();
    run.unescaped_size += lines[k]->unescaped_size();
    itself = itself && out.same() && out.data() == text.data() + bounds[k] && out.size() == bounds[k + 1] - bounds[k];
    total += out.size();
    fits = fits && total <= (k + 1 < m ? bounds[k + 1] : n + kPieceSlack);
  }
  if (itself) return run;
  std::string joined;  // when they do not fit
  char* dst = buffer.get();
  if (!fits) {
    joined.reserve(total);
    for (const auto& line : lines) joined.append(line->out().data(), line->out().size());
    dst = joined.data();
  } else {
    move_together(dst, bounds, lines);
  }
  // White space at the end of the text, which an empty last piece leaves to the pieces before it.
  total = end_before_space(reinterpret_cast<const unsigned char*>(dst), 0, total);
  if (!fits) {
    joined.resize(total);
    auto owned = std::make_shared<const std::string>(std::move(joined));
    run.text = NormalizedText{std::string_view(*owned), owned};
  } else {
    release_behind(buffer.get() + total, buffer.get() + n + kPieceSlack);
    run.text = NormalizedText{std::string_view(buffer.get(), total), buffer};
  }
  return run;
}

// How many pieces a text of n bytes is cut into.
std::size_t piece_count(std::size_t n) { return pieces_for(n, kPieceMinimum, kMostPieces); }

}  // namespace

namespace detail {

std::optional<std::string> normalize_line_wise(std::string_view text, std::size_t stretch_limit,
                                               std::size_t* unescaped_size) {
  LineWise lines(text, stretch_limit, true);
  lines.run();
  if (unescaped_size != nullptr) *unescaped_size = lines.unescaped_size();
  return lines.take();
}

std::optional<std::string> normalize_line_wise_in_pieces(std::string_view text, std::size_t pieces,
                                                         std::size_t stretch_limit, std::size_t* unescaped_size,
                                                         bool* cut) {
  PiecesRun run = run_pieces(text, pieces, stretch_limit, false);
  if (cut != nullptr) *cut = run.cut;
  if (!run.cut) return normalize_line_wise(text, stretch_limit, unescaped_size);
  if (unescaped_size != nullptr) *unescaped_size = run.unescaped_size;
  if (!run.text) return std::nullopt;
  return std::string(run.text->text);
}

}  // namespace detail

namespace {

// decode_escapes_and_normalize on a text whose validity as UTF-8 is known (`valid`).
std::string decode_and_normalize(std::string_view text, std::size_t* unescaped_size, bool valid) {
  std::string decoded;
  if (!text_steps::decode_all_escapes_into(text, decoded, valid)) {
    if (unescaped_size != nullptr) *unescaped_size = text.size();
    return valid ? detail::normalize_valid_with(text, &repair_mojibake) : normalize_text_block(text);
  }
  if (unescaped_size != nullptr) *unescaped_size = decoded.size();
  // The passes' output is valid UTF-8 and ours: it becomes the result.
  return detail::normalize_owned_with(std::move(decoded), &repair_mojibake);
}

// decode_escapes_and_normalize_block on a text whose validity as UTF-8 may be known (`valid`).
std::optional<std::string> normalize_block(std::string_view text, std::size_t* unescaped_size,
                                           std::optional<bool> valid) {
  // The passes log every change to the whole text: a text whose records are wanted is taken whole.
  if (text.size() > kTextRepairLimit && !special_lines_common(text) &&
      !log::enabled_settled(log::Level::Debug, kTextNormalizerTarget)) {
    LineWise lines(text, kStretchLimit, false, TextPart{true, true, valid.value_or(false)});
    if (lines.run() && lines.unescaped_size() > kTextRepairLimit) {
      if (unescaped_size != nullptr) *unescaped_size = lines.unescaped_size();
      return lines.take();
    }
  }
  std::string out = decode_and_normalize(text, unescaped_size, valid ? *valid : utf8::is_valid(text));
  if (out == text) return std::nullopt;
  return out;
}

// A block's normalised text as the run keeps it. The steps write into strings that grow ahead of
// what they hold (up to twice the text for prose); a run keeps thousands of blocks for its whole
// length, so one with much room to spare is copied to its size first.
NormalizedText kept_text(std::string text) {
  if (text.capacity() - text.size() > text.size() / 16 + 64) {
    // (As shrink_to_fit, a step at a time: a long text may stop in between.)
    std::string fitted;
    fitted.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); at += runtime::kStopStep) {
      if (at > 0) runtime::stop_point();
      fitted.append(text, at, runtime::kStopStep);
    }
    text = std::move(fitted);
  }
  auto owned = std::make_shared<const std::string>(std::move(text));
  return NormalizedText{std::string_view(*owned), owned};
}

}  // namespace

std::optional<NormalizedText> normalize_input_block(std::string_view text, std::size_t* unescaped_size, bool* valid) {
  // A text long enough to be cut is taken line-wise in pieces, checked to be UTF-8 piece by piece on
  // the way, even where lines the steps must see are common (non-Latin text, escapes on most lines):
  // the pieces side by side cost less than the whole text on one thread.
  if (text.size() > kTextRepairLimit && piece_count(text.size()) >= 2 &&
      !log::enabled_settled(log::Level::Debug, kTextNormalizerTarget)) {
    PiecesRun run = run_pieces(text, piece_count(text.size()), kStretchLimit, true);
    if (run.cut) {
      *valid = run.valid;
      if (!run.valid) return std::nullopt;
      if (run.unescaped_size > kTextRepairLimit) {
        if (unescaped_size != nullptr) *unescaped_size = run.unescaped_size;
        return std::move(run.text);
      }
      std::string out = decode_and_normalize(text, unescaped_size, true);
      if (out == text) return std::nullopt;
      return kept_text(std::move(out));
    }
  }
  runtime::stop_point();  // (looking for where to cut a long text reads all of it)
  *valid = is_valid_utf8(text);
  if (!*valid) return std::nullopt;
  auto out = normalize_block(text, unescaped_size, true);
  if (!out) return std::nullopt;
  return kept_text(std::move(*out));
}

std::optional<std::string> decode_escapes_and_normalize_block(std::string_view text, std::size_t* unescaped_size) {
  return normalize_block(text, unescaped_size, std::nullopt);
}

std::string normalize_text_block(std::string_view text) {
  return detail::normalize_text_block_with(text, &repair_mojibake);
}

std::string decode_escapes_and_normalize(std::string_view text, std::size_t* unescaped_size) {
  return decode_and_normalize(text, unescaped_size, utf8::is_valid(text));
}

}  // namespace vz::pipeline
