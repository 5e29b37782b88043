// The NFC step of the text normaliser: brings valid UTF-8 to Unicode Normalization Form C with ICU.
// A quick scan first tells most texts that are already in NFC (every character at or above U+0300
// inert: left alone by normalisation and never combined with a neighbour), so that only texts with
// characters that may compose or reorder go to ICU. Texts longer than ICU's 32-bit lengths allow are
// normalised in pieces cut before characters that start a normalisation segment.
#pragma once

#include <unicode/normalizer2.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace vz::pipeline::text_steps {

// ICU's NFC instance; throws std::runtime_error when its data is missing.
const icu::Normalizer2& nfc();

// Where the next character at or above U+0300 begins in p[i, n), or n: its lead byte is 0xCC or
// above (continuation bytes are lower). Sixteen bytes at a time.
inline std::size_t next_from_u0300(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i + 16 <= n && !utf8::any(utf8::load16(p + i) >= 0xCC)) i += 16;
  while (i < n && p[i] < 0xCC) ++i;
  return i;
}

// Whether valid UTF-8 `s` is in NFC, known by a quick scan: characters below U+0300 are in NFC and
// compose with nothing before them, so a text whose other characters are all inert (left alone by
// normalisation and never combined with a neighbour) is in NFC. False means "not known".
bool nfc_by_quick_scan(std::string_view s);

// ICU takes 32-bit lengths: texts longer than this are normalised piece by piece.
inline constexpr std::size_t kNfcPiece = std::size_t{1} << 30;

// Brings valid UTF-8 `s` to NFC, in pieces of about `piece` bytes when it is longer.
void to_nfc(std::string& s, std::size_t piece);

}  // namespace vz::pipeline::text_steps
