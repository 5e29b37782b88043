// The NFC step of the text normaliser: brings valid UTF-8 to Unicode Normalization Form C with ICU.
// A quick scan first tells most texts that are already in NFC (every character at or above U+0300
// a starter that NFC's quick check passes: never reordered, decomposed or composed with a character
// before it), and only the stretches around the other characters go to ICU. Texts longer than
// ICU's 32-bit lengths allow are normalised in pieces cut before characters that start a
// normalisation segment.
//
// The quick scan looks at characters at or above U+0300 alone (their UTF-8 lead bytes are 0xCC
// and above: 16 bytes at a time find them) and decides each by a table lookup.
#pragma once

#include <unicode/normalizer2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// Whether `cp` is a starter that NFC's quick check passes: combining class 0 and NFC_Quick_Check
// Yes. Such a character is never reordered, never decomposed and never composed with a character
// before it, so a text of such characters alone is in NFC (the quick check of UAX #15 answers
// Yes), and stays so when characters are removed from it or put into it that are such characters
// too. Every character below U+0300 is one. Looked up in a table of the first three planes (the
// Basic Multilingual Plane, the one of most emoji and the one of rarer CJK ideographs), each block of
// 256 characters filled from ICU when first asked for; ICU answers for the rest.
inline bool nfc_yes_starter(char32_t cp);

// nfc_yes_starter by ICU's properties.
bool yes_starter_by_icu(char32_t cp);

// nfc_yes_starter for the first `kEnd` code points: a bit per character, filled a block of 256 at a
// time when first asked for. Threads that fill the same block at once write the same bits.
class YesStarters {
 public:
  static constexpr char32_t kEnd = 0x30000;

  bool has(char32_t cp) {
    const std::size_t block = cp >> 8;
    if (!ready_[block].load(std::memory_order_acquire)) fill(block);
    return (bits_[cp >> 6].load(std::memory_order_relaxed) >> (cp & 63)) & 1;
  }

 private:
  void fill(std::size_t block);

  std::atomic<bool> ready_[kEnd / 256] = {};
  std::atomic<std::uint64_t> bits_[kEnd / 64] = {};
};

extern YesStarters yes_starters;

bool nfc_yes_starter(char32_t cp) { return cp < YesStarters::kEnd ? yes_starters.has(cp) : yes_starter_by_icu(cp); }

// Whether valid UTF-8 `s` is in NFC, known by a quick scan: characters below U+0300 are in NFC and
// compose with nothing before them, so a text whose other characters are all starters that the
// quick check passes (nfc_yes_starter) is in NFC. False means "not known".
bool nfc_by_quick_scan(std::string_view s);

// ICU takes 32-bit lengths: texts longer than this are normalised piece by piece.
inline constexpr std::size_t kNfcPiece = std::size_t{1} << 30;

// Brings valid UTF-8 `s` to NFC, in pieces of about `piece` bytes when it is longer.
void to_nfc(std::string& s, std::size_t piece);

}  // namespace vz::pipeline::text_steps
