/*
 * Text helpers that work byte by byte and take no account of the locale. Trimming decodes UTF-8
 * one character at a time and tests each against the white space set, while case folding, number
 * parsing and the float scan look at ASCII bytes only. The trimming functions return views into
 * the caller's text, so that text must outlive the result; the encoding and rewriting functions
 * return new strings. Parsers report malformed input as an empty optional or false and do not
 * throw for it.
 */
#include "common/text.h"

#include <cstdlib>

#include "common/utf8.h"

namespace vz {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Decodes the character starting at `i` of valid UTF-8 text; returns its length.
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    out = b;
    return 1;
  }
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the text counts as one U+FFFD, which is not white space, so
  // trimming stops there instead of reading past the end.
  if (i + len > s.size()) {
    out = 0xFFFD;
    return 1;
  }
  // The mask keeps the lead byte's payload bits: for E2 80 89, 0xE2 & 0x0F is 2, and the two
  // continuation bytes bring it to U+2009, a thin space.
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint64_t> parse_u64(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before multiplying, so v never wraps: in decimal, 1844674407370955161 may still take
    // a final 5 (giving UINT64_MAX) but not a 6.
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}
}  // namespace

std::optional<uint64_t> parse_u64_decimal(std::string_view s) { return parse_u64(s, 10); }
std::optional<uint64_t> parse_u64_hex(std::string_view s) { return parse_u64(s, 16); }

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    size_t len = decode_at(text, start, c);
    if (!is_white_space(c)) break;
    start += len;
  }
  // For text that is all white space, start equals the size here and the substring is empty, not
  // out of range.
  return trim_end(text.substr(start));
}

std::string_view trim_end(std::string_view text) {
  const size_t start = 0;
  size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t c;
    decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool reads_as_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view rest = s.substr(i);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan")) return true;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "e5" fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  // Copied because a later change to the environment may invalidate what getenv returned.
  return std::string(text);
}

std::string percent_encode(std::string_view text, bool lower_hex) {
  const char* digits = lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: 0xE9 becomes
  // "%E9".
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string blank_line_breaks(std::string_view text) {
  const auto is_break = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_break(text[i])) {
      out += text[i];
      continue;
    }
    // One blank stands for the whole run, so "a\r\n\tb" becomes "a b"; blanks already beside the
    // run are kept.
    out += ' ';
    while (i + 1 < text.size() && is_break(text[i + 1])) ++i;
  }
  return out;
}

}  // namespace vz
