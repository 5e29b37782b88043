/*
 * Checks the form of a MIME type on views of the caller's text: parse_mime_type cuts it at
 * semicolons, trims each piece and judges names and unquoted values by the token helpers.
 */
#include "api/content_type.h"

#include <algorithm>

namespace vz::api {
namespace {

bool is_token_char(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool parse_mime_type(std::string_view text) {
  size_t semi = text.find(';');
  std::string_view essence = trim(text.substr(0, semi));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) {
    return false;
  }
  while (semi != std::string_view::npos) {
    std::string_view rest = text.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    // `next` counts from the start of `rest`, so it is shifted back to an offset in `text`: in
    // "a/b;c=d;e=f" semi 3 and next 3 give 7, the second semicolon. This must come before the
    // `continue`, or an empty parameter would loop forever.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
    if (param.empty()) continue;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
    std::string_view value = param.substr(eq + 1);
    if (value.empty()) return false;
    if (value.front() == '"') {
      // A lone quote is both first and last character, hence the length check.
      if (value.size() < 2 || value.back() != '"') return false;
    } else if (!is_token(value)) {
      return false;
    }
  }
  return true;
}

}  // namespace vz::api
