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

bool is_c1_in_utf8(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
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
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || is_c1_in_utf8(text, i)) break;
    ++i;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_c1_in_utf8(text, i)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else if (!append_control_escape(out, c)) {
      out += static_cast<char>(c);
    }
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
