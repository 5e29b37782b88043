// Debug forms of optional values as the module's log lines and error texts show them:
// Some(192), Some(true), Some("5432"), None.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz {

// A text in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view text);

// A text from outside (a service's reply, a header it sent) as a record or an error text shows it:
// its control characters (C0, DEL and, in UTF-8, C1) and the line and paragraph separators
// U+2028 and U+2029 escaped as quoted() shows them ("\r", "\n", "\u{1b}", "\u{85}",
// "\u{2028}"), so that it cannot break a record's line or pass for another record. Everything
// else stays as it is.
std::string escape_controls(std::string_view text);

inline std::string debug_form(bool v) { return v ? "true" : "false"; }
inline std::string debug_form(const std::string& v) { return ::vz::quoted(v); }
inline std::string debug_form(std::string_view v) { return ::vz::quoted(v); }
std::string debug_form(double v);
template <class T>
  requires std::is_integral_v<T>
std::string debug_form(T v) {
  return fmt::format("{}", v);
}
template <class T>
std::string debug_form(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += debug_form(v[i]);
  }
  return out + "]";
}
template <class T>
std::string debug_form(const std::optional<T>& v) {
  return v ? "Some(" + debug_form(*v) + ")" : std::string("None");
}

}  // namespace vz
