#include "common/secrets.h"

#include "common/text.h"
#include "common/utf8.h"

#include <algorithm>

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

std::string mask_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string out;
  out.reserve(url.size());
  const size_t at = url.rfind('@', end);
  const size_t colon = at == std::string_view::npos || at < start ? std::string_view::npos : url.find(':', start);
  if (at == std::string_view::npos || at < start) {
    out.append(url.substr(0, end));
  } else if (colon != std::string_view::npos && colon < at) {
    out.append(url.substr(0, colon + 1)).append("****").append(url.substr(at, end - at));
  } else if (scheme_end != std::string_view::npos) {
    // No password: what stands before the "@" of a URL is then often a token itself.
    out.append(url.substr(0, start)).append("****").append(url.substr(at, end - at));
  } else {
    out.append(url.substr(0, end));  // "name@host": an address, not a credential
  }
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

// The position after the string literal whose opening quote is at `i`; the end of a text cut short.
size_t literal_end(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

size_t skip_json_space(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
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

}  // namespace vz
