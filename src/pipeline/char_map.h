// The character map, the identifier rewrite and the line trimming of the text normaliser, on valid
// UTF-8. The map turns tab into a space, carriage return into a line feed, U+00A0 into a space,
// look-alike punctuation (U+2010..U+2015, U+2018, U+2019, U+201C, U+201D, U+2026) into ASCII and the
// ligatures U+FB00..U+FB04 and U+FB06 into their letters; the identifier rewrite joins "/x_y" into
// "xy"; the trimming removes Unicode White_Space at the end of every line and at both ends of the
// text. `map_and_trim` does all three in one pass (16 bytes at a time) for text whose NFC step
// changes nothing; the others are the steps one by one, for the rest. No step lengthens a text, so
// each may write into the buffer it reads (InPlaceOut).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vz::pipeline::text_steps {

// Output of map_characters and map_and_trim into the buffer of the text they read, from its start.
class InPlaceOut {
 public:
  explicit InPlaceOut(std::string& s) : d_(s.data()) {}
  void clear() { w_ = 0; }
  void reserve(std::size_t) {}
  void append(const char* bytes, std::size_t len) {
    if (bytes != d_ + w_) std::memmove(d_ + w_, bytes, len);
    w_ += len;
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char c) { d_[w_++] = c; }
  const char* data() const { return d_; }
  std::size_t size() const { return w_; }
  void resize(std::size_t w) { w_ = w; }  // never grows

 private:
  char* d_;
  std::size_t w_ = 0;
};

// Identifier rewrite: every non-overlapping "/([a-zA-Z])_([a-zA-Z])", left to right, becomes
// "$1$2". Works in place: the text only shrinks.

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void join_identifiers(std::string& s);

// ---------------------------------------------------------------------------------------------
// White space (Unicode White_Space) and line trimming

inline bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Byte length of the White_Space character starting at p (p < end), 0 when there is none.
inline std::size_t space_at(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
  const std::ptrdiff_t left = end - p;
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return left >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (left < 3) return 0;
      if (p[1] == 0x80) return p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return left >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Byte length of the White_Space character ending just before p (begin < p), 0 when none.
inline std::size_t space_before(const unsigned char* begin, const unsigned char* p) {
  const unsigned char c = p[-1];
  if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
  if (p - begin >= 2 && space_at(p - 2, p) == 2) return 2;
  if (p - begin >= 3 && space_at(p - 3, p) == 3) return 3;
  return 0;
}

// Where b[from, end) ends once the white space at its end is taken off.
inline std::size_t end_before_space(const unsigned char* b, std::size_t from, std::size_t end) {
  while (end > from) {
    const std::size_t k = space_before(b + from, b + end);
    if (k == 0) break;
    end -= k;
  }
  return end;
}

// Removes the white space at the end of every line of b[start, end) that a line feed ends and
// moves the lines to b[0, ...); returns where they end.
std::size_t trim_line_ends_of(unsigned char* b, std::size_t start, std::size_t end);

// Removes trailing white space from every line (lines end at U+000A), joins them with single
// line feeds and removes white space at both ends of the whole text. In place.
void trim_lines(std::string& s);

// Whether map_and_trim succeeds on valid UTF-8 `text`: every character at or above U+0300 that
// the character map keeps is a starter that NFC's quick check passes (nfc_yes_starter). One scan
// that stops at the first one that is not.
bool map_and_trim_fits(std::string_view text);

// The character map and the line trimming in one pass over valid UTF-8 `text` (with `whole`
// false, lines of a text's middle: white space at its start and its last line stay), for text whose
// NFC step changes nothing: every character at or above U+0300 that the map keeps is a starter that
// NFC's quick check passes (the quick scan of to_nfc), and so is everything the map and the
// trimming put in their place or bring together. Returns false, `out` unspecified, when one is
// not; `slash` tells whether a slash was written, so that join_identifiers is needed.
//
// The steps may be reordered so: the map turns white space into white space and nothing else into
// white space, so trimming before or after it removes the same characters; and the identifier
// rewrite neither reads nor makes white space, so trimming lines before it changes no match.
//
// `Out` is std::string (a fresh output) or InPlaceOut (the text's own buffer): the output never
// gets ahead of the input, since no replacement is longer than what it replaces and trimming only
// shrinks, and every byte is read before anything is written over it.
//
// `checked`: map_and_trim_fits said yes already, so that no character is looked at again but the
// ones the map may replace (and runs of other characters are copied 16 bytes at a time).
template <class Out>
bool map_and_trim(std::string_view text, Out& out, bool& slash, bool whole = true, bool checked = false);

// Appends valid UTF-8 `text` to `out` through the character map. Returns whether the text
// holds any non-ASCII byte. `Out` is std::string or InPlaceOut (see map_and_trim): no
// replacement is longer than what it replaces.
template <class Out>
bool map_characters(std::string_view text, Out& out);

// The templates are made for these outputs only.
extern template bool map_characters(std::string_view, std::string&);
extern template bool map_characters(std::string_view, InPlaceOut&);
extern template bool map_and_trim(std::string_view, std::string&, bool&, bool, bool);
extern template bool map_and_trim(std::string_view, InPlaceOut&, bool&, bool, bool);

}  // namespace vz::pipeline::text_steps
