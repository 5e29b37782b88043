#include "content_typer/text_scan.h"

// The AVX2 parts pass vectors only between functions built for AVX2.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common/runtime.h"
#include "common/utf8.h"
#include "pipeline/text_normalizer.h"

namespace vz::content_typer {
namespace {

// ---- AVX2 helpers ----------------------------------------------------------------------------

#define VZ_AVX2 __attribute__((target("avx2")))

VZ_AVX2 inline __m256i table16(const uint8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// Whether the character is one the normaliser's character map replaces: U+00A0, U+2010-U+2015,
// U+2018, U+2019, U+201C, U+201D, U+2026, U+FB00-U+FB04, U+FB06 (tab and carriage return are
// looked at byte-wise).
bool mapped(char32_t cp) {
  if (cp == 0xA0) return true;
  if (cp >= 0x2010 && cp <= 0x2026) {
    return cp <= 0x2015 || cp == 0x2018 || cp == 0x2019 || cp == 0x201C || cp == 0x201D || cp == 0x2026;
  }
  return cp >= 0xFB00 && cp <= 0xFB06 && cp != 0xFB05;
}

// Whether NFC may touch the character: anything but a starter (combining class 0) whose NFC quick
// check is Yes. Text made only of such starters is in NFC (the quick check's definite answer).
bool nfc_sensitive(char32_t cp) {
  if (cp < 0x300) return false;
  const auto c = static_cast<UChar32>(cp);
  return u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) != UNORM_YES || u_getCombiningClass(c) != 0;
}

// The characters that end the shortcut (mapped or NFC-sensitive): one bit per character of the
// Basic Multilingual Plane, and the lead bytes of sequences that may be one of them (every lead
// of a four-byte sequence among them).
//
// For the 32-byte scan, as nibble tables whose common bits name what to look at: the lead bytes
// themselves, but for up to eight two-byte leads with only a few such characters (the one
// no-break space after C2, the one Greek ano teleia after CE), which are looked at only when the
// continuation byte after them may complete one (one class bit per lead; the continuation's
// nibbles among those of the lead's refused characters).
struct Refusals {
  std::array<uint64_t, 1024> bmp{};
  bool lead[256] = {};
  uint8_t lead_high[16] = {};
  uint8_t lead_low[16] = {};
  uint8_t pair_lead_high[16] = {};
  uint8_t pair_lead_low[16] = {};
  uint8_t pair_cont_high[16] = {};
  uint8_t pair_cont_low[16] = {};

  Refusals() {
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      if (mapped(cp) || nfc_sensitive(cp)) bmp[cp >> 6] |= uint64_t{1} << (cp & 63);
    }
    int classes = 0;
    for (int b = 0xC0; b < 0x100; ++b) {
      char32_t first = 0, count = 0;
      if (b >= 0xC2 && b <= 0xDF) first = static_cast<char32_t>(b & 0x1F) << 6, count = 64;
      if (b >= 0xE0 && b <= 0xEF) first = static_cast<char32_t>(b & 0x0F) << 12, count = 4096;
      int refused_chars = count == 0 ? 1 : 0;
      for (char32_t cp = first; cp < first + count; ++cp) refused_chars += refused_bmp(cp);
      lead[b] = refused_chars > 0;
      if (!lead[b]) continue;
      if (count == 64 && refused_chars <= 12 && classes < 8) {
        const auto bit = static_cast<uint8_t>(1 << classes++);
        pair_lead_high[b >> 4] |= bit;
        pair_lead_low[b & 0x0F] |= bit;
        for (char32_t cp = first; cp < first + count; ++cp) {
          if (!refused_bmp(cp)) continue;
          const unsigned cont = 0x80 | (cp & 0x3F);
          pair_cont_high[cont >> 4] |= bit;
          pair_cont_low[cont & 0x0F] |= bit;
        }
        continue;
      }
      lead_high[b >> 4] |= static_cast<uint8_t>(1 << ((b >> 4) - 0xC));
      lead_low[b & 0x0F] |= static_cast<uint8_t>(1 << ((b >> 4) - 0xC));
    }
  }

  bool refused_bmp(char32_t cp) const { return (bmp[cp >> 6] >> (cp & 63)) & 1; }
  bool refused(char32_t cp) const { return cp < 0x10000 ? refused_bmp(cp) : nfc_sensitive(cp); }
};

const Refusals& refusals() {
  static const Refusals table;
  return table;
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool special_byte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == '/'; }

// Looks at the byte at i (start <= i < end) that the scan flagged: false when the normaliser
// would change something there; sets `i` past what it looked at.
bool look_at(const unsigned char* p, size_t start, size_t end, const Refusals& r, size_t& i) {
  const unsigned char c = p[i];
  if (c == 0x09 || c == 0x0D) return false;  // mapped
  if (c == '\n') {
    // The line before it must not end in white space (an empty line is fine).
    if (p[i - 1] != '\n' &&
        pipeline::white_space_at_end(std::string_view(reinterpret_cast<const char*>(p + start), i - start)) != 0) {
      return false;
    }
    ++i;
    return true;
  }
  if (c == '/') {
    if (i + 3 < end && is_ascii_letter(p[i + 1]) && p[i + 2] == '_' && is_ascii_letter(p[i + 3])) return false;
    ++i;
    return true;
  }
  if (c >= 0xC2 && c < 0xE0 && i + 1 < end) {  // two bytes, the second a continuation byte in valid text
    if (r.refused_bmp((static_cast<char32_t>(c & 0x1F) << 6) | (p[i + 1] & 0x3F))) return false;
    i += 2;
    return true;
  }
  char32_t cp;
  const int len = utf8::decode(p + i, p + end, cp);
  if (len < 0 || r.refused(cp)) return false;  // invalid after all: the normaliser decides
  i += static_cast<size_t>(len);
  return true;
}

// The bytes [from, to) of the range [start, end) one by one, a block at a time.
bool scan_bytes(const unsigned char* p, size_t start, size_t from, size_t to, size_t end, const Refusals& r) {
  for (size_t i = from; i < to;) {
    if (i > from) runtime::stop_point();
    for (const size_t block_to = std::min(to, i + runtime::kStopStep); i < block_to;) {
      if (special_byte(p[i]) || r.lead[p[i]]) {
        if (!look_at(p, start, end, r, i)) return false;
      } else {
        ++i;
      }
    }
  }
  return true;
}

// 32 bytes at a time: only the special bytes, the lead bytes flagged by the refusal tables and the
// flagged pairs are looked at. Returns whether the whole range passes.
VZ_AVX2 inline __m256i lookup_nibbles(__m256i v, __m256i high, __m256i low) {
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(_mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble)),
                          _mm256_shuffle_epi8(low, _mm256_and_si256(v, low_nibble)));
}

VZ_AVX2 bool scan_avx2(const unsigned char* p, size_t start, size_t end, const Refusals& r) {
  if (end - start < 33) return scan_bytes(p, start, start, end, end, r);
  const __m256i lead_high = table16(r.lead_high), lead_low = table16(r.lead_low);
  const __m256i pair_lead_high = table16(r.pair_lead_high), pair_lead_low = table16(r.pair_lead_low);
  const __m256i pair_cont_high = table16(r.pair_cont_high), pair_cont_low = table16(r.pair_cont_low);
  const __m256i zero = _mm256_setzero_si256();
  // The first byte alone, so that every block has the byte before it inside the range.
  size_t i = start;
  if (!scan_bytes(p, start, start, start + 1, end, r)) return false;
  size_t block = start + 1;
  runtime::StopPoints stops(block);  // a long text may stop as it goes
  for (; block + 32 <= end; block += 32) {
    stops.at(block);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + block));
    const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + block - 1));
    const __m256i special = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x09)), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x0A))),
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x0D)), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'))));
    const __m256i lead = lookup_nibbles(v, lead_high, lead_low);
    const __m256i pair = _mm256_and_si256(lookup_nibbles(prev, pair_lead_high, pair_lead_low),
                                          lookup_nibbles(v, pair_cont_high, pair_cont_low));
    const uint32_t plain = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(lead, pair), zero)));
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(special)) | ~plain;
    while (mask != 0) {
      size_t at = block + static_cast<size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if ((p[at] & 0xC0) == 0x80) --at;  // a flagged pair: its lead
      if (at < i) continue;              // inside a character looked at already
      i = at;
      if (!look_at(p, start, end, r, i)) return false;
    }
  }
  // The rest byte by byte, from the start of the character the last block may have cut. When the
  // blocks ended right at the end there is no rest (and no byte at `end` to look at).
  size_t from = block;
  while (from > start && from < end && (p[from] & 0xC0) == 0x80) --from;
  return scan_bytes(p, start, std::max(i, from), end, end, r);
}

}  // namespace

std::optional<std::string_view> normalized_by_trimming(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Short texts go through the mojibake repair, which may change any non-ASCII text.
  if (n <= pipeline::kTextRepairLimit && utf8::skip_ascii(p, 0, n) != n) return std::nullopt;

  const std::string_view trimmed = pipeline::trim_white_space(text);
  const size_t start = static_cast<size_t>(trimmed.data() - text.data());
  const size_t end = start + trimmed.size();
  const Refusals& r = refusals();
  const bool passes = utf8::avx2_scans() ? scan_avx2(p, start, end, r) : scan_bytes(p, start, start, end, end, r);
  if (!passes) return std::nullopt;
  return trimmed;
}

}  // namespace vz::content_typer
