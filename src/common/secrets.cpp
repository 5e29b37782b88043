#include "common/secrets.h"

#include "common/debug_form.h"
#include "common/text.h"
#include "common/utf8.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vz {

bool is_credential_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  static constexpr std::string_view kWords[] = {"password", "passwd",  "secret",        "token",
                                                "apikey",   "api_key", "api-key",       "authorization",
                                                "authentication", "cookie", "session"};
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return "<empty>";
  constexpr size_t kLongKey = 20;
  if (secret.size() < kLongKey) return "****";
  return std::string(utf8_prefix(secret, 4)) + "****";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_credential_parameter(std::string_view name) {
  // Lower case with the escapes decoded, as the receiving side reads the name.
  std::string lower;
  lower.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (is_credential_name(lower) || lower.find("signature") != std::string::npos ||
      lower.find("credential") != std::string::npos) {
    return true;
  }
  static constexpr std::string_view kWords[] = {"key", "sig", "auth", "pwd", "pass", "jwt"};
  std::string_view rest = lower;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && is_ascii_alnum(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    if (word.ends_with("key")) return true;
    for (std::string_view w : kWords) {
      if (word == w) return true;
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether an authority without an "@" reads as a host with a port ("127.0.0.1:9", "h:8",
// "[::1]:5432"): then its ":" is no user's, and nothing of it is user information.
bool is_host_and_port(std::string_view authority) {
  if (authority.starts_with('[')) return true;  // an IPv6 address in brackets
  const size_t colon = authority.find(':');
  const std::string_view port = authority.substr(colon + 1);
  return !port.empty() && std::all_of(port.begin(), port.end(), is_ascii_digit);
}

// Where the password of the user information of the URL whose authority begins at `start` lies:
// [first, second), second being the "@" before the host. User information ends at the last "@"
// of the authority, which ends at the first "/", "?" or "#"; "http://h:9/team@acme/api" has
// none. Where the authority holds a ":" but no "@" and is no host with a port, a password with
// one of those characters in it is read instead: it runs from the ":" after the user to the
// last "@" of the text ("postgresql://u:pa/ss#w@rd@host"), so more is masked than needed, never
// less.
std::optional<std::pair<size_t, size_t>> password_span(std::string_view url, size_t start) {
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t colon = url.find(':', start);
  if (colon >= end) return std::nullopt;
  const std::string_view authority = url.substr(start, end - start);
  const size_t last_at = authority.rfind('@');
  if (last_at != std::string_view::npos) {
    if (colon > start + last_at) return std::nullopt;  // "TOKEN@host:8": a user without a password
    return std::make_pair(colon + 1, start + last_at);
  }
  if (is_host_and_port(authority)) return std::nullopt;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < colon) return std::nullopt;
  return std::make_pair(colon + 1, at);
}

size_t authority_start(std::string_view url) {
  const size_t scheme_end = url.find("://");
  return scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
}

bool is_text_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_keyword_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The position after the quoted text (with backslash escapes) whose opening quote is at `i`; the
// end of a text cut short.
size_t literal_end(std::string_view text, size_t i) {
  const char quote = text[i];
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return text.size();
}

// Where a value of a connection string ends: at white space, or after its closing quote when it
// is in single quotes.
size_t conninfo_value_end(std::string_view text, size_t i) {
  if (i < text.size() && text[i] == '\'') return literal_end(text, i);
  while (i < text.size() && !is_text_space(text[i])) ++i;
  return i;
}

// A credential's value in a connection string of "keyword=value" pairs ("host=h port=5432
// password=pw"), as a host text may be given by mistake: [keyword, value) is "password=", [value,
// end) the value.
struct KeywordValue {
  size_t keyword, value, end;
};

std::vector<KeywordValue> credential_keyword_values(std::string_view text) {
  std::vector<KeywordValue> found;
  size_t i = 0;
  while (i < text.size()) {
    if (is_text_space(text[i])) {
      ++i;
      continue;
    }
    const size_t keyword = i;
    while (i < text.size() && is_keyword_char(text[i])) ++i;
    const size_t name_end = i;
    while (i < text.size() && is_text_space(text[i])) ++i;
    if (name_end == keyword || i >= text.size() || text[i] != '=') {
      // Not a keyword: the word is skipped.
      while (i < text.size() && !is_text_space(text[i])) ++i;
      continue;
    }
    ++i;
    while (i < text.size() && is_text_space(text[i])) ++i;
    const size_t value = i;
    i = conninfo_value_end(text, i);
    if (is_credential_name(text.substr(keyword, name_end - keyword))) found.push_back({keyword, value, i});
  }
  return found;
}

// The text with the values of its credential keywords as "****".
std::string mask_keyword_values(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return std::string(text);
  std::string out;
  size_t from = 0;
  for (const KeywordValue& kv : credential_keyword_values(text)) {
    out.append(text.substr(from, kv.value - from)).append("****");
    from = kv.end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::optional<std::string_view> url_credentials(std::string_view url) {
  const size_t start = authority_start(url);
  if (auto span = password_span(url, start)) return url.substr(span->first, span->second - span->first);
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end);
  if (start > 0 && at != std::string_view::npos && at >= start) return url.substr(start, at - start);
  return std::nullopt;
}

namespace {

// mask_url of a text whose credential keywords are masked already.
std::string mask_url_parts(std::string_view url) {
  const size_t start = authority_start(url);
  std::string out;
  out.reserve(url.size());
  size_t host = start;  // where the rest of the authority begins (at the "@" after user information)
  if (auto span = password_span(url, start)) {
    out.append(url.substr(0, span->first)).append("****");
    host = span->second;
    if (url.substr(span->first, host - span->first).find_first_of("?#") != std::string_view::npos) {
      // The "@" stood in a query or a fragment: what follows it is one too.
      out += '@';
      out.append(mask_query(url.substr(host + 1)));
      return out;
    }
  } else {
    out.append(url.substr(0, start));
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.rfind('@', end);
    // No password: what stands before the "@" of a URL is then often a token itself; without a
    // scheme ("name@host") it is an address, not a credential.
    if (start > 0 && at != std::string_view::npos && at >= start) {
      out.append("****");
      host = at;
    }
  }
  const size_t end = std::min(url.find_first_of("/?#", host), url.size());
  out.append(url.substr(host, end - host));
  std::string_view tail = url.substr(end);
  const size_t mark = tail.find('?');
  const size_t hash = tail.find('#');
  if (mark != std::string_view::npos && mark < hash) {
    out.append(tail.substr(0, mark + 1));
    const std::string_view query = tail.substr(mark + 1, hash == std::string_view::npos ? std::string_view::npos : hash - mark - 1);
    out.append(mask_query(query));
    tail.remove_prefix(mark + 1 + query.size());
  } else if (hash != std::string_view::npos) {
    out.append(tail.substr(0, hash));
    tail.remove_prefix(hash);
  } else {
    out.append(tail);
    tail = {};
  }
  if (!tail.empty()) {  // the fragment: "#access_token=..." carries credentials too
    out += '#';
    out.append(mask_query(tail.substr(1)));
  }
  return out;
}

}  // namespace

std::string mask_url(std::string_view text) {
  // A host given as a connection string shows its password the way user information does; a URL
  // from a reply (a redirect's target, an endpoint) cannot break the record's line.
  return escape_controls(mask_url_parts(mask_keyword_values(text)));
}

// A query text with the values of its credential parameters ("api_key=...", "token=...") as "****".
std::string mask_query(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  while (true) {
    // "?" too: a URL put together from one that had a query already holds a second one.
    size_t amp = query.find_first_of("&;?");
    std::string_view param = query.substr(0, amp);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && is_credential_parameter(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1)).append("****");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) return out;
    out += query[amp];
    query.remove_prefix(amp + 1);
  }
}

// A path with the credential parameters of its "?query" part masked.
std::string mask_path_query(std::string_view path) {
  size_t mark = path.find('?');
  if (mark == std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, mark + 1)) + mask_query(path.substr(mark + 1));
}

namespace {

size_t skip_json_space(std::string_view text, size_t i) {
  while (i < text.size() && is_text_space(text[i])) ++i;
  return i;
}

}  // namespace

std::string mask_secret_members(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const size_t end = literal_end(text, i);
    std::string_view name = text.substr(i + 1, end - i - 1);
    if (name.ends_with('"')) name.remove_suffix(1);
    out.append(text.substr(i, end - i));
    i = end;
    size_t colon = skip_json_space(text, i);
    if (colon >= text.size() || text[colon] != ':' || !is_credential_name(name)) continue;
    const size_t value = skip_json_space(text, colon + 1);
    out.append(text.substr(i, value - i));
    i = value;
    if (i < text.size() && text[i] == '"') {
      i = literal_end(text, i);
      out += "\"****\"";
    } else if (i < text.size() && (text[i] == '-' || (text[i] >= '0' && text[i] <= '9'))) {
      while (i < text.size() && std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos) ++i;
      out += "\"****\"";
    }
  }
  return out;
}

namespace {

// Characters of a parameter name as it stands in a text.
bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("_-.%+[]").find(c) != std::string_view::npos;
}

// Where a parameter's value in a text ends: at the next parameter, or where the text around the
// URL goes on (white space, quotes, angle brackets, a JSON escape).
bool ends_value(char c) { return is_text_space(c) || std::string_view("&;#?\"'<>\\`").find(c) != std::string_view::npos; }

bool ends_authority(char c) { return is_text_space(c) || std::string_view("/?#\"'<>\\`").find(c) != std::string_view::npos; }

}  // namespace

std::string mask_urls_in_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '?' || c == '&' || c == ';' || c == '#') {
      size_t eq = i + 1;
      while (eq < text.size() && is_name_char(text[eq])) ++eq;
      if (eq > i + 1 && eq < text.size() && text[eq] == '=' && is_credential_parameter(text.substr(i + 1, eq - i - 1))) {
        out.append(text.substr(i, eq + 1 - i)).append("****");
        i = eq + 1;
        while (i < text.size() && !ends_value(text[i])) ++i;
        continue;
      }
    } else if (c == ':' && text.substr(i, 3) == "://") {
      size_t end = i + 3;
      while (end < text.size() && !ends_authority(text[end])) ++end;
      const std::string_view authority = text.substr(i + 3, end - i - 3);
      const size_t at = authority.rfind('@');
      if (at != std::string_view::npos) {
        const size_t colon = authority.find(':');
        out.append("://");
        if (colon != std::string_view::npos && colon < at) out.append(authority.substr(0, colon + 1));
        out.append("****").append(authority.substr(at));
        i = end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

namespace {

constexpr size_t kMinKnownSecret = 6;

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string json_escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The remembered credentials in the forms they may take in a text, longest first. Readers take
// the current list without a lock; a writer publishes a new one. The lists before it are kept (a
// reader may still be looking at one): there is one per credential remembered, and they are few.
using KnownList = std::vector<std::string>;
std::atomic<const KnownList*> g_known{nullptr};
std::mutex g_known_writer;

}  // namespace

void remember_secret(std::string_view secret) {
  if (secret.size() < kMinKnownSecret) return;
  const std::string decoded = percent_decoded(secret);
  const std::string forms[] = {std::string(secret),
                               decoded,
                               percent_encode(decoded),
                               percent_encode(decoded, true),
                               json_escaped(decoded)};
  std::lock_guard lock(g_known_writer);
  const KnownList* current = g_known.load(std::memory_order_acquire);
  auto next = std::make_unique<KnownList>(current != nullptr ? *current : KnownList{});
  bool added = false;
  for (const std::string& form : forms) {
    if (form.size() < kMinKnownSecret || std::find(next->begin(), next->end(), form) != next->end()) continue;
    next->push_back(form);
    added = true;
  }
  if (!added) return;
  std::stable_sort(next->begin(), next->end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  g_known.store(next.release(), std::memory_order_release);
}

void remember_url_secrets(std::string_view url) {
  if (auto credentials = url_credentials(url)) remember_secret(*credentials);
  for (const KeywordValue& kv : credential_keyword_values(url)) {
    const std::string_view value = url.substr(kv.value, kv.end - kv.value);
    // A short value would stand for parts of ordinary words: with its keyword it does not.
    remember_secret(value.size() < kMinKnownSecret ? url.substr(kv.keyword, kv.end - kv.keyword) : value);
  }
  const size_t start = url.find_first_of("?#");
  if (start == std::string_view::npos) return;
  std::string_view rest = url.substr(start + 1);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("&;?#");
    const std::string_view param = rest.substr(0, end);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && is_credential_parameter(param.substr(0, eq))) {
      remember_secret(param.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::string> mask_known_secrets(std::string_view text) {
  const KnownList* known = g_known.load(std::memory_order_acquire);
  if (known == nullptr) return std::nullopt;
  std::optional<std::string> out;
  for (const std::string& form : *known) {
    const std::string_view current = out ? std::string_view(*out) : text;
    size_t at = current.find(form);
    if (at == std::string_view::npos) continue;
    std::string replaced;
    replaced.reserve(current.size());
    size_t from = 0;
    while (at != std::string_view::npos) {
      replaced.append(current.substr(from, at - from)).append("****");
      from = at + form.size();
      at = current.find(form, from);
    }
    replaced.append(current.substr(from));
    out = std::move(replaced);
  }
  return out;
}

std::string without_known_secrets(std::string_view text) {
  auto masked = mask_known_secrets(text);
  return masked ? std::move(*masked) : std::string(text);
}

}  // namespace vz
