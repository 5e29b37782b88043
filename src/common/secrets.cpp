#include "common/secrets.h"

#include "common/text.h"
#include "common/utf8.h"

namespace vz {

bool is_credential_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  static constexpr std::string_view kWords[] = {"password", "passwd",        "secret", "token", "apikey",
                                                "api_key",  "api-key",       "authorization", "cookie"};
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

std::string mask_url(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "****" + std::string(url.substr(at));
}

// A query text with the values of its credential parameters ("api_key=...", "token=...") as "****".
std::string mask_query(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  while (true) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && is_credential_name(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1)).append("****");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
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
