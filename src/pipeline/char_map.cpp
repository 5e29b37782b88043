#include "pipeline/char_map.h"

#include <algorithm>
#include <cstdint>

#include "common/runtime.h"
#include "common/utf8.h"
#include "pipeline/nfc.h"
#include "pipeline/text_normalizer.h"

namespace vz::pipeline {
namespace text_steps {
namespace {

// Lead bytes of characters in the map: tab, carriage return, U+00A0 (C2), U+2010..U+2026 (E2),
// U+FB00..U+FB06 (EF).
struct MapLeads {
  bool lead[256] = {};
  constexpr MapLeads() {
    lead[0x09] = lead[0x0D] = lead[0xC2] = lead[0xE2] = lead[0xEF] = true;
  }
};
constexpr MapLeads kMapLeads;

// Replacement of the three-byte character E2 80 xx, or empty.
std::string_view general_punctuation(unsigned char third) {
  switch (third) {
    case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: return "-";
    case 0x98: case 0x99: return "'";
    case 0x9C: case 0x9D: return "\"";
    case 0xA6: return "...";
    default: return {};
  }
}

// Replacement of the three-byte character EF AC xx, or empty (U+FB05 is not mapped).
std::string_view ligature(unsigned char third) {
  switch (third) {
    case 0x80: return "ff";
    case 0x81: return "fi";
    case 0x82: return "fl";
    case 0x83: return "ffi";
    case 0x84: return "ffl";
    case 0x86: return "st";
    default: return {};
  }
}

// The code point of the `len`-byte character at p of valid UTF-8.
inline char32_t decode_valid(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 2: return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3: return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) | (char32_t{p[2] & 0x3Fu} << 6) |
             (p[3] & 0x3Fu);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Character map

template <class Out>
bool map_characters(std::string_view text, Out& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 16);
  uint64_t high = 0;
  utf8::V16 high_lanes = {};
  std::size_t i = 0;
  runtime::StopPoints stops;  // a long text may stop as it goes
  while (i < n) {
    stops.at(i);
    // Find the next lead byte of a mapped character, 16 bytes at a time, in the next block of
    // runtime::kStopStep bytes.
    const std::size_t limit = n - i > runtime::kStopStep ? i + runtime::kStopStep : n;
    std::size_t j = i;
    bool found = false;
    while (j + 16 <= limit) {
      const utf8::V16 v = utf8::load16(p + j);
      high_lanes |= v;
      const int lane = utf8::first_lane((v == 0x09) | (v == 0x0D) | (v == 0xC2) | (v == 0xE2) | (v == 0xEF));
      j += static_cast<std::size_t>(lane);
      if (lane < 16) {
        found = true;
        break;
      }
    }
    if (!found) {
      while (j < limit && !kMapLeads.lead[p[j]]) high |= p[j++];
    }
    out.append(text.data() + i, j - i);
    if (j == n) break;
    if (j == limit) {  // none in this block: on with the next
      i = j;
      continue;
    }
    const unsigned char c = p[j];
    std::string_view replacement;
    std::size_t len = 1;
    if (c == 0x09) {
      replacement = " ";
    } else if (c == 0x0D) {
      replacement = "\n";
    } else {
      high |= 0x80;
      len = c == 0xC2 ? 2 : 3;
      if (c == 0xC2) {
        if (p[j + 1] == 0xA0) replacement = " ";
      } else if (c == 0xE2) {
        if (p[j + 1] == 0x80) replacement = general_punctuation(p[j + 2]);
      } else if (p[j + 1] == 0xAC) {
        replacement = ligature(p[j + 2]);
      }
    }
    if (replacement.empty()) {
      out.append(text.data() + j, len);
    } else {
      out.append(replacement);
    }
    i = j + len;
  }
  return (high & 0x80) != 0 || utf8::any(high_lanes & 0x80);
}

// ---------------------------------------------------------------------------------------------
// Identifier rewrite

// Index of the first slash at or after i, or n.
std::size_t find_slash(const char* d, std::size_t i, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(d);
  while (i + 16 <= n) {
    const int lane = utf8::first_lane(utf8::load16(p + i) == '/');
    if (lane < 16) return i + static_cast<std::size_t>(lane);
    i += 16;
  }
  while (i < n && d[i] != '/') ++i;
  return i;
}

void join_identifiers(std::string& s) {
  char* d = s.data();
  const std::size_t n = s.size();
  auto match_at = [d, n](std::size_t r) {
    return r + 3 < n && d[r] == '/' && is_ascii_letter(d[r + 1]) && d[r + 2] == '_' && is_ascii_letter(d[r + 3]);
  };
  runtime::StopPoints stops;  // a long text may stop as it goes
  // find_slash a block at a time.
  auto next_slash = [&](std::size_t from) {
    for (;;) {
      stops.at(from);
      const std::size_t to = n - from > runtime::kStopStep ? from + runtime::kStopStep : n;
      const std::size_t at = find_slash(d, from, to);
      if (at < to || to == n) return at;
      from = to;
    }
  };
  // Most texts hold no match: find the first one before writing anything.
  std::size_t r = next_slash(0);
  while (r < n && !match_at(r)) r = next_slash(r + 1);
  if (r >= n) return;
  std::size_t w = r;
  while (r < n) {
    if (match_at(r)) {
      d[w++] = d[r + 1];
      d[w++] = d[r + 3];
      r += 4;
      continue;
    }
    const std::size_t e = next_slash(r + 1);
    std::memmove(d + w, d + r, e - r);
    w += e - r;
    r = e;
  }
  s.resize(w);
}

// ---------------------------------------------------------------------------------------------
// Line trimming and the one-pass form

std::size_t trim_line_ends_of(unsigned char* b, std::size_t start, std::size_t end) {
  std::size_t w = 0;
  std::size_t r = start;
  runtime::StopPoints stops(start);  // a long text may stop as it goes
  while (r < end) {
    stops.at(r);
    const void* nl = std::memchr(b + r, '\n', end - r);
    const std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - b) : end;
    const std::size_t e = nl ? end_before_space(b, r, line_end) : line_end;
    if (w != r) std::memmove(b + w, b + r, e - r);
    w += e - r;
    if (!nl) break;
    b[w++] = '\n';
    r = line_end + 1;
  }
  return w;
}

void trim_lines(std::string& s) {
  const std::string_view trimmed = trim_white_space(s);
  const std::size_t start = static_cast<std::size_t>(trimmed.data() - s.data());
  // The last line ends with a non-space character: nothing to trim there.
  s.resize(trim_line_ends_of(reinterpret_cast<unsigned char*>(s.data()), start, start + trimmed.size()));
}

bool map_and_trim_fits(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  runtime::StopPoints stops;  // a long text may stop as it goes
  for (;;) {
    i = next_from_u0300(p, i, n);
    if (i >= n) return true;
    stops.at(i);
    const unsigned char c = p[i];
    const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const bool mapped = (c == 0xE2 && p[i + 1] == 0x80 && !general_punctuation(p[i + 2]).empty()) ||
                        (c == 0xEF && p[i + 1] == 0xAC && !ligature(p[i + 2]).empty());
    if (!mapped && !nfc_yes_starter(decode_valid(p + i, len))) return false;
    i += len;
  }
}

template <class Out>
bool map_and_trim(std::string_view text, Out& out, bool& slash, bool whole, bool checked) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (whole && i < n) {  // white space at the start of the text
    const std::size_t k = space_at(p + i, p + n);
    if (k == 0) break;
    i += k;
  }
  out.clear();
  out.reserve(n - i);  // the map never lengthens a text
  slash = false;
  std::size_t line = 0;  // where the current line begins in out
  auto trim_line = [&out, &line] {
    out.resize(end_before_space(reinterpret_cast<const unsigned char*>(out.data()), line, out.size()));
  };
  runtime::StopPoints stops(i);  // a long text may stop as it goes
  while (i < n) {
    stops.at(i);
    // The next byte that is not copied as it is: tab, line feed, carriage return, slash, and a
    // non-ASCII byte (once checked, only the lead bytes of characters the map may replace);
    // looked for a stop step at a time.
    const std::size_t to = std::min(n, i + runtime::kStopStep);
    std::size_t j = i;
    for (;;) {
      if (j + 16 > to) {
        while (j < to && p[j] != 0x09 && p[j] != 0x0A && p[j] != 0x0D && p[j] != '/' &&
               (checked ? p[j] != 0xC2 && p[j] != 0xE2 && p[j] != 0xEF : p[j] < 0x80))
          ++j;
        break;
      }
      const utf8::V16 v = utf8::load16(p + j);
      const auto high = checked ? (v == 0xC2) | (v == 0xE2) | (v == 0xEF) : (v >= 0x80);
      const int lane = utf8::first_lane(high | (v == 0x09) | (v == 0x0A) | (v == 0x0D) | (v == '/'));
      j += static_cast<std::size_t>(lane);
      if (lane < 16) break;
    }
    out.append(text.data() + i, j - i);
    if (j == n) break;
    if (j == to) {  // nothing to do up to here
      i = j;
      continue;
    }
    const unsigned char c = p[j];
    if (c < 0x80) {
      if (c == 0x09) {
        out.push_back(' ');
      } else if (c == '/') {
        slash = true;
        out.push_back('/');
      } else {  // a line feed, or a carriage return that the map makes one
        trim_line();
        out.push_back('\n');
        line = out.size();
      }
      i = j + 1;
      continue;
    }
    const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::string_view replacement;
    if (c == 0xC2) {
      if (p[j + 1] == 0xA0) replacement = " ";
    } else if (c == 0xE2) {
      if (p[j + 1] == 0x80) replacement = general_punctuation(p[j + 2]);
    } else if (c == 0xEF) {
      if (p[j + 1] == 0xAC) replacement = ligature(p[j + 2]);
    }
    if (!replacement.empty()) {
      out.append(replacement);
    } else {
      if (c >= 0xCC && !checked) {
        char32_t cp;
        if (utf8::decode(p + j, p + n, cp) < 0 || !nfc_yes_starter(cp)) return false;
      }
      out.append(text.data() + j, len);
    }
    i = j + len;
  }
  if (whole) {
    line = 0;  // white space at the end of the text, line feeds included
    trim_line();
  }
  return true;
}

template bool map_characters(std::string_view, std::string&);
template bool map_characters(std::string_view, InPlaceOut&);
template bool map_and_trim(std::string_view, std::string&, bool&, bool, bool);
template bool map_and_trim(std::string_view, InPlaceOut&, bool&, bool, bool);

}  // namespace text_steps

using text_steps::end_before_space;
using text_steps::space_at;
using text_steps::space_before;

std::string_view trim_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0;
  while (start < n) {
    const std::size_t k = space_at(p + start, p + n);
    if (k == 0) break;
    start += k;
  }
  const std::size_t end = end_before_space(p, start, n);
  return text.substr(start, end - start);
}

std::size_t white_space_at_end(std::string_view text) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return space_before(p, p + text.size());
}

}  // namespace vz::pipeline
