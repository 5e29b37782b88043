// Host texts holding a database password, as users write them: a connection string with the
// password unquoted (backslash escapes) or single-quoted, and a database URL with the password raw
// or percent-encoded in its query. Whatever the password (printable ASCII here, so that its
// spelling in the output is the one in the input), mask_url shows none of it as written, and
// neither does mask_urls_in_text where the URL stands in a longer text (unless the password holds
// what ends a URL there). Raw passwords that begin with digits and a "/" and hold a "?" are written
// too: all but those that read as a query of the URL's own (an "=" in the parameter the "@" after
// the password ends). And arbitrary text through mask_url and escape_controls: no line breaks or
// other controls survive; through mask_urls_in_text: nothing fails.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/debug_form.h"
#include "common/secrets.h"
#include "common/text.h"

namespace {

bool has_controls(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      return true;
    }
    if (c == 0xE2 && s.substr(i + 1, 2) == "\x80\xA8") return true;
    if (c == 0xE2 && s.substr(i + 1, 2) == "\x80\xA9") return true;
  }
  return false;
}

// The password as the host text writes it, in the form `form` picks.
std::string written(std::string_view password, unsigned form) {
  std::string out;
  switch (form) {
    case 0:  // unquoted: blanks, quotes and backslashes escaped
      for (char c : password) {
        if (c == ' ' || c == '\'' || c == '\\') out += '\\';
        out += c;
      }
      return out;
    case 1:  // single-quoted
      for (char c : password) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
      }
      return "'" + out + "'";
    case 3:  // percent-encoded in a query
      return vz::percent_encode(password);
    default:  // raw in a URL's user information
      return std::string(password);
  }
}

std::string host_text(std::string_view value, unsigned form) {
  switch (form) {
    case 0:
    case 1: return "host=127.0.0.1 port=5432 password=" + std::string(value) + " dbname=db";
    case 3: return "postgresql://127.0.0.1:5432/db?user=rel&password=" + std::string(value) + "&x=1";
    default: return "postgresql://rel:" + std::string(value) + "@127.0.0.1:5432/db";
  }
}

// Whether the text reads as more hosts of a list, each a name with or without a port (one in
// brackets is taken for an IPv6 address).
bool reads_as_more_hosts(std::string_view text) {
  for (size_t from = 0; from <= text.size();) {
    const size_t to = std::min(text.find(',', from), text.size());
    const std::string_view host = text.substr(from, to - from);
    const size_t colon = std::min(host.find(':'), host.size());
    const std::string_view name = host.substr(0, colon), port = host.substr(std::min(colon + 1, host.size()));
    const auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; };
    const bool is_host = host.empty() || host.starts_with('[') ||
                         (!name.empty() && std::all_of(name.begin(), name.end(), name_char) &&
                          (colon == host.size() || (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos)));
    if (!is_host) return false;
    from = to + 1;
  }
  return true;
}

// Whether a raw password makes the URL read as one without user information, whose query holds the
// "@" after the password as "?user=me@srv" holds its own ("rel:12/db?user=me" + "@127.0.0.1..."):
// digits, a "/" (in a longer text, where a database URL may name a list of hosts, also more hosts
// before it: "rel:12,h:34/db?user=me"), no "@" before a "?", and an "=" before every "@" after it
// within its parameter (parameters end at "&" or "?"), the "@" after the password among them. Left
// open: such a URL says nothing of a password, and shows as it is.
bool reads_as_its_own_query(std::string_view password, bool in_text) {
  const size_t digits = password.find_first_not_of("0123456789");
  const size_t mark = password.find('?');
  if (digits == 0 || digits == std::string_view::npos || mark == std::string_view::npos ||
      password.substr(0, mark).find('@') != std::string_view::npos) {
    return false;
  }
  const size_t slash = password.find('/');
  if (password[digits] != '/' &&
      !(in_text && password[digits] == ',' && slash != std::string_view::npos &&
        reads_as_more_hosts(password.substr(digits + 1, slash - digits - 1)))) {
    return false;
  }
  bool after_equals = false;
  for (const char c : password.substr(mark + 1)) {
    if (c == '@' && !after_equals) return false;
    if (c == '=') {
      after_equals = true;
    } else if (c == '&' || c == '?') {
      after_equals = false;
    }
  }
  return after_equals;  // the "@" after the password joins the last parameter
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vz::mask_urls_in_text(text);  // its callers escape what it gives
  for (const std::string& shown : {vz::mask_url(text), vz::escape_controls(text)}) {
    if (has_controls(shown)) std::abort();
  }
  if (size < 2) return 0;
  const unsigned form = data[0] % 4;
  std::string password;
  for (char c : text.substr(1)) {
    // Printable, and no "*": the mask is made of those, so a password holding them could show as
    // a piece of the masked text ("d=****" in "password=****").
    if (c >= 0x20 && c < 0x7f && c != '*') password += c;
  }
  const std::string value = written(password, form);
  // Too short to tell from the rest of the text, or a piece of it.
  if (value.size() < 6 || host_text("", form).find(value) != std::string::npos) return 0;
  if (form == 2 && reads_as_its_own_query(password, false)) return 0;
  const std::string host = host_text(value, form);
  if (vz::mask_url(host).find(value) != std::string::npos) std::abort();
  // In a longer text, where a URL ends at a blank, a quote, an angle bracket or a backquote; the
  // password may be a piece of the text around it.
  const auto in_text = [](std::string_view url) { return "could not reach " + std::string(url) + ", giving up"; };
  if (form == 2 && reads_as_its_own_query(password, true)) return 0;
  if (form >= 2 && value.find_first_of(" <>`\"'") == std::string::npos &&
      in_text(host_text("", form)).find(value) == std::string::npos &&
      vz::mask_urls_in_text(in_text(host)).find(value) != std::string::npos) {
    std::abort();
  }
  return 0;
}
