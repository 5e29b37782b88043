#include "common/debug_form.h"

#include <cmath>

namespace vz {

namespace {

// The escape of a C0 control character or DEL; false for any other byte.
bool append_control_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\0': out += "\\0"; return true;
    default:
      if (c >= 0x20 && c != 0x7f) return false;
      out += fmt::format("\\u{{{:x}}}", c);
      return true;
  }
}

// The length of a character of UTF-8 text at `i` that is escaped beside the C0 controls and
// DEL: a C1 control (U+0080-U+009F) or a line or paragraph separator (U+2028, U+2029), which
// some readers take for the end of a line; 0 for anything else. Its code point goes to `cp`.
size_t wide_control_at(std::string_view text, size_t i, unsigned& cp) {
  const auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    cp = byte(1);
    return 2;
  }
  if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) {
    cp = byte(2) == 0xA8 ? 0x2028 : 0x2029;
    return 3;
  }
  return 0;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (!append_control_escape(out, c)) {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  unsigned cp = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || ((c == 0xC2 || c == 0xE2) && wide_control_at(text, i, cp) != 0)) break;
    ++i;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    if (const size_t n = wide_control_at(text, i, cp); n != 0) {
      out += fmt::format("\\u{{{:x}}}", cp);
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    if (!append_control_escape(out, c)) out += static_cast<char>(c);
  }
  return out;
}

// Floats print in their shortest round-trip form, with ".0" for whole numbers (0.48, 1.0, 1000.0)
// and a bare exponent for very large or small ones (1e16, 1.5e-5).
std::string debug_form(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  size_t e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // fmt writes the exponent as e+16 or e-05.
  size_t digits = e + 1;
  if (s[digits] == '+') {
    s.erase(digits, 1);
  } else if (s[digits] == '-') {
    ++digits;
  }
  while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  return s;
}

}  // namespace vz
