// UTF-8 helpers of the whole module: validation, strict sequence decoding (Unicode Table 3-7),
// block-wise ASCII scans for the hot paths, lossy decoding and prefix cutting.
//
// Lossy decoding comes in two rules, and each caller keeps the one its output was always made by:
// - one U+FFFD per maximal invalid subpart (decode_lossy): "\xE2\x82A" gives one U+FFFD then
//   "A". The text normaliser, the JSON processor and the stored content of the pipeline use it;
//   their n-mers and texts depend on it.
// - one U+FFFD per byte that starts no well-formed sequence (lossy_each_byte): "\xE2\x82A"
//   gives two. The service client's reply texts and the workspace's path texts use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vz {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
// Texts of 64 bytes and more are checked 32 bytes at a time where the AVX2 scans run.
bool is_valid_utf8(std::string_view bytes);

// The bytes decoded with one U+FFFD per byte that starts no well-formed sequence.
std::string lossy_each_byte(std::string_view bytes);

// The first `n` characters of a text, never splitting a well-formed sequence; a byte that starts
// none counts as one character.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// The largest offset at or before `bytes` (< the text's size) that is no continuation byte: a cut
// there keeps the sequence it would split out of the head.
inline std::size_t utf8_floor(std::string_view text, std::size_t bytes) {
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
}

namespace utf8 {

// Whether the module's AVX2 scans run: where the processor has them, unless turned off.
bool avx2_scans();
// Turns the AVX2 scans off or back on (on only where the processor has them), so that tests run
// the byte-wise scans of other processors on this machine too.
void set_avx2_scans(bool on);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

inline uint64_t load_word(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero exactly when some byte of `w` equals `b` (the flagged lane itself may be wrong).
inline uint64_t has_byte(uint64_t w, unsigned char b) {
  const uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighs;
}

// 16-byte vectors (SSE2 on x86-64, NEON on ARM64) for the block-wise scans.
using V16 = unsigned char __attribute__((vector_size(16)));

inline V16 load16(const unsigned char* p) {
  V16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether any lane of a comparison result is set.
template <typename V>
inline bool any(V m) {
  uint64_t a, b;
  std::memcpy(&a, &m, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&m) + 8, 8);
  return (a | b) != 0;
}

// Index (0..15) of the first set lane of a comparison result, 16 when none is set.
template <typename V>
inline int first_lane(V m) {
  uint64_t a, b;
  std::memcpy(&a, &m, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&m) + 8, 8);
  if (a != 0) return __builtin_ctzll(a) / 8;
  if (b != 0) return 8 + __builtin_ctzll(b) / 8;
  return 16;
}

// Index of the first byte at or after `i` that is not ASCII, or `n`.
inline std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i + 16 <= n && !any(load16(p + i) & 0x80)) i += 16;
  while (i + 8 <= n && (load_word(p + i) & kHighs) == 0) i += 8;
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// What a byte >= 0x80 starts: the length of its sequence and the range of the byte after it
// (Unicode Table 3-7); length 0 for a byte that cannot start a sequence.
struct Lead {
  int len;
  int lo, hi;
};
inline constexpr Lead lead(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 >= 0xE0 && b0 <= 0xEF) return {3, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF};
  if (b0 >= 0xF0 && b0 <= 0xF4) return {4, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF};
  return {0, 0, 0};
}

// Decodes the sequence at p (p < end). Returns its length (1..4) and sets `cp` when it is a
// well-formed UTF-8 sequence; otherwise returns the negated length of the maximal invalid
// subpart (at least 1 byte).
inline int decode(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  const Lead l = lead(b0);
  if (l.len == 0) return -1;
  int lo = l.lo, hi = l.hi;
  char32_t c = b0 & (0x7F >> l.len);
  for (int k = 1; k < l.len; ++k) {
    if (p + k >= end) return -k;
    const unsigned char b = p[k];
    if (b < lo || b > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  cp = c;
  return l.len;
}


inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char s[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(s, 2);
  } else if (cp < 0x10000) {
    const char s[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(s, 3);
  } else {
    const char s[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(s, 4);
  }
}

// Shift-based DFA over bytes: the state is a bit offset (a multiple of 6) into the row of the
// byte read; the row holds the next state for every state. State 0 is "between characters",
// state 6 is the error state, which is never left.
struct Utf8Dfa {
  uint64_t row[256] = {};
  static constexpr int kAccept = 0, kError = 1, kCont1 = 2, kCont2 = 3, kE0 = 4, kED = 5, kF0 = 6, kCont3 = 7,
                       kF4 = 8;
  constexpr void set(int from, unsigned lo, unsigned hi, int to) {
    for (unsigned b = lo; b <= hi; ++b) {
      row[b] &= ~(uint64_t{63} << (from * 6));
      row[b] |= uint64_t(to * 6) << (from * 6);
    }
  }
  constexpr Utf8Dfa() {
    for (int s = 0; s < 9; ++s) set(s, 0, 255, kError);
    set(kAccept, 0x00, 0x7F, kAccept);
    set(kAccept, 0xC2, 0xDF, kCont1);
    set(kAccept, 0xE0, 0xE0, kE0);
    set(kAccept, 0xE1, 0xEC, kCont2);
    set(kAccept, 0xED, 0xED, kED);
    set(kAccept, 0xEE, 0xEF, kCont2);
    set(kAccept, 0xF0, 0xF0, kF0);
    set(kAccept, 0xF1, 0xF3, kCont3);
    set(kAccept, 0xF4, 0xF4, kF4);
    set(kCont1, 0x80, 0xBF, kAccept);
    set(kCont2, 0x80, 0xBF, kCont1);
    set(kE0, 0xA0, 0xBF, kCont1);
    set(kED, 0x80, 0x9F, kCont1);
    set(kF0, 0x90, 0xBF, kCont2);
    set(kCont3, 0x80, 0xBF, kCont2);
    set(kF4, 0x80, 0x8F, kCont2);
  }
};
inline constexpr Utf8Dfa kDfa;

// Offset of the first invalid sequence at or after `from`, a character start; or `n`.
inline std::size_t first_invalid(const unsigned char* p, std::size_t from, std::size_t n) {
  char32_t cp;
  for (std::size_t k = from; k < n;) {
    const int len = decode(p + k, p + n, cp);
    if (len < 0) return k;
    k += static_cast<std::size_t>(len);
  }
  return n;
}

// Offset of the first byte that starts an invalid sequence, or the text's size.
inline std::size_t valid_prefix(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  constexpr uint64_t kError = Utf8Dfa::kError * 6;
  // Only the low 6 bits of `state` are the state: shifting by them alone keeps the chain
  // between bytes at one instruction.
  uint64_t state = 0;
  std::size_t good = 0;  // a character start before any error
  std::size_t i = 0;
  while (i + 16 <= n) {
    if ((state & 63) == 0) {
      good = i;
      if (!any(load16(p + i) & 0x80)) {
        i += 16;
        continue;
      }
    }
    for (int k = 0; k < 16; ++k) state = kDfa.row[p[i + k]] >> (state & 63);
    if ((state & 63) == kError) return first_invalid(p, good, n);
    i += 16;
  }
  if ((state & 63) == 0) good = i;
  for (; i < n; ++i) state = kDfa.row[p[i]] >> (state & 63);
  return (state & 63) == 0 ? n : first_invalid(p, good, n);
}

inline bool is_valid(std::string_view text) { return valid_prefix(text) == text.size(); }

// Replaces `out` with `text` decoded as UTF-8, one U+FFFD per maximal invalid subpart.
// `valid_up_to`: the text is known to be valid up to this offset.
inline void decode_lossy(std::string_view text, std::string& out, std::size_t valid_up_to = 0) {
  out.clear();
  out.reserve(text.size() + text.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t bad = valid_up_to;
  for (;;) {
    bad += valid_prefix(text.substr(bad));
    out.append(text.data() + i, bad - i);
    if (bad == n) break;
    char32_t cp;
    out.append(kReplacement);
    i = bad + static_cast<std::size_t>(-decode(p + bad, p + n, cp));
    bad = i;
  }
}

}  // namespace utf8
}  // namespace vz
