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
