#include "pipeline/text_repair.h"

#include "common/utf8.h"

namespace vz::pipeline {
namespace {

// The byte that a Windows-1252 (or Latin-1) decoder turns into `cp`, for cp >= U+0080;
// -1 for characters outside both code pages.
int single_byte_of(char32_t cp) {
  if (cp >= 0x80 && cp <= 0xFF) return static_cast<int>(cp);
  switch (cp) {
    case 0x20AC: return 0x80;
    case 0x201A: return 0x82;
    case 0x0192: return 0x83;
    case 0x201E: return 0x84;
    case 0x2026: return 0x85;
    case 0x2020: return 0x86;
    case 0x2021: return 0x87;
    case 0x02C6: return 0x88;
    case 0x2030: return 0x89;
    case 0x0160: return 0x8A;
    case 0x2039: return 0x8B;
    case 0x0152: return 0x8C;
    case 0x017D: return 0x8E;
    case 0x2018: return 0x91;
    case 0x2019: return 0x92;
    case 0x201C: return 0x93;
    case 0x201D: return 0x94;
    case 0x2022: return 0x95;
    case 0x2013: return 0x96;
    case 0x2014: return 0x97;
    case 0x02DC: return 0x98;
    case 0x2122: return 0x99;
    case 0x0161: return 0x9A;
    case 0x203A: return 0x9B;
    case 0x0153: return 0x9C;
    case 0x017E: return 0x9E;
    case 0x0178: return 0x9F;
    default: return -1;
  }
}

}  // namespace

std::optional<std::string> repair_mojibake(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = utf8::skip_ascii(p, 0, n);
  if (i == n) return std::nullopt;

  std::string out;
  out.reserve(n);
  out.append(text.data(), i);
  // The recovered bytes are checked as UTF-8 while they are produced: `need` continuation
  // bytes are still expected, the next one within [lo, hi].
  int need = 0;
  int lo = 0x80, hi = 0xBF;
  while (i < n) {
    if (p[i] < 0x80) {
      if (need != 0) return std::nullopt;
      const std::size_t j = utf8::skip_ascii(p, i, n);
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    char32_t cp;
    const int len = utf8::decode(p + i, p + n, cp);
    if (len < 0) return std::nullopt;
    i += static_cast<std::size_t>(len);
    const int b = single_byte_of(cp);
    if (b < 0) return std::nullopt;
    if (need == 0) {
      const utf8::Lead l = utf8::lead(static_cast<unsigned char>(b));
      if (l.len == 0) return std::nullopt;
      need = l.len - 1;
      lo = l.lo;
      hi = l.hi;
    } else {
      if (b < lo || b > hi) return std::nullopt;
      --need;
      lo = 0x80;
      hi = 0xBF;
    }
    out.push_back(static_cast<char>(b));
  }
  if (need != 0) return std::nullopt;
  return out;
}

}  // namespace vz::pipeline
