#include "pipeline/nfc.h"

#include <unicode/bytestream.h>
#include <unicode/stringpiece.h>

#include <climits>
#include <stdexcept>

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

bool nfc_by_quick_scan(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (;;) {
    i = next_from_u0300(p, i, n);
    if (i >= n) return true;
    char32_t cp;
    const int len = utf8::decode(p + i, p + n, cp);
    if (len < 0 || !nfc().isInert(static_cast<UChar32>(cp))) return false;
    i += static_cast<std::size_t>(len);
  }
}

void to_nfc(std::string& s, std::size_t piece) {
  std::string out;
  if (s.size() <= piece) {
    if (nfc_by_quick_scan(s)) return;
    UErrorCode ec = U_ZERO_ERROR;
    const bool done = nfc().isNormalizedUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), ec);
    if (U_SUCCESS(ec) && done) return;
    normalize_piece(s, out);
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
