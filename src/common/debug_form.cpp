#include "common/debug_form.h"

#include <cmath>

namespace vz {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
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
