#include "pipeline/nfc.h"

#include <unicode/bytestream.h>
#include <unicode/stringpiece.h>

#include <unicode/uchar.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "common/runtime.h"

namespace vz::pipeline::text_steps {

const icu::Normalizer2& nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
    if (U_FAILURE(ec) || n == nullptr) throw std::runtime_error("ICU NFC data is not available");
    return n;
  }();
  return *instance;
}

namespace {

void normalize_piece(std::string_view piece, std::string& out) {
  UErrorCode ec = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(piece.size()));
  nfc().normalizeUTF8(0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())), sink, nullptr, ec);
  if (U_FAILURE(ec)) throw std::runtime_error(std::string("NFC normalisation failed: ") + u_errorName(ec));
}

}  // namespace

bool yes_starter_by_icu(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  return u_getCombiningClass(c) == 0 && u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES;
}

void YesStarters::fill(std::size_t block) {
  for (std::size_t w = 0; w < 4; ++w) {
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < 64; ++b) {
      if (yes_starter_by_icu(static_cast<char32_t>(block * 256 + w * 64 + b))) word |= std::uint64_t{1} << b;
    }
    bits_[block * 4 + w].store(word, std::memory_order_relaxed);
  }
  ready_[block].store(true, std::memory_order_release);
}

YesStarters yes_starters;

namespace {

// Where the first character at or after i of valid UTF-8 p[0, n) begins that is not a starter NFC's
// quick check passes, or n.
std::size_t next_not_yes(const unsigned char* p, std::size_t i, std::size_t n) {
  for (;;) {
    i = next_from_u0300(p, i, n);
    if (i >= n) return n;
    char32_t cp;
    const int len = utf8::decode(p + i, p + n, cp);
    if (len < 0 || !nfc_yes_starter(cp)) return i;
    i += static_cast<std::size_t>(len);
  }
}

// Stretches of starters the quick check passes shorter than this between two that ICU normalises
// go to ICU with them.
constexpr std::size_t kSegmentGap = 256;

}  // namespace

bool nfc_by_quick_scan(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return next_not_yes(p, 0, s.size()) == s.size();
}

// Within one piece, only the stretches around characters the quick check does not pass go to ICU:
// each from the character before the first of them (which they may compose with) to the next
// starter the check passes. A text may be cut before such a starter (it never interacts with what
// comes before it), and a run of them is in NFC, so the text is the runs as they are and the
// stretches normalised. A stretch ends once it is runtime::kStopStep bytes long (at such a
// starter), so that a long text may stop as it goes.
void to_nfc(std::string& s, std::size_t piece) {
  std::string out;
  if (s.size() <= piece) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t k = next_not_yes(p, 0, n);
    if (k == n) return;
    out.reserve(n + n / 16 + 16);
    std::size_t copied = 0;  // s[0, copied) is in `out`
    runtime::StopPoints stops;
    while (k < n) {
      stops.at(k);
      std::size_t start = k;  // the character before k, unless it is in `out` already
      if (start > copied) {
        --start;
        while (start > copied && (p[start] & 0xC0) == 0x80) --start;
      }
      std::size_t end = k;  // the next starter the check passes, with the stretch behind it if short
      for (;;) {
        while (end < n) {
          char32_t cp;
          const int len = utf8::decode(p + end, p + n, cp);
          if (len > 0 && nfc_yes_starter(cp)) break;
          end += static_cast<std::size_t>(len < 0 ? -len : len);
        }
        k = end < n ? next_not_yes(p, end, n) : n;
        if (k == n || k - end >= kSegmentGap || end - start >= runtime::kStopStep) break;
        end = k;
      }
      out.append(s, copied, start - copied);
      normalize_piece(std::string_view(s).substr(start, end - start), out);
      copied = end;
    }
    out.append(s, copied, n - copied);
    s.swap(out);
    return;
  }
  // Cut before characters that start a normalisation segment, so that no composition or
  // reordering spans two pieces.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = n - start > piece ? start + piece : n;
    while (end < n && end - start < INT32_MAX) {
      char32_t cp;
      if ((p[end] & 0xC0) != 0x80 && utf8::decode(p + end, p + n, cp) > 0 && nfc().hasBoundaryBefore(cp)) break;
      ++end;
    }
    normalize_piece(std::string_view(s).substr(start, end - start), out);
    start = end;
  }
  s.swap(out);
}

}  // namespace vz::pipeline::text_steps
