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

bool is_text_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_keyword_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A part of a text that holds a credential: [begin, end).
struct Span {
  size_t begin, end;
};

// The spans in order, those that overlap or touch joined into one.
std::vector<Span> joined(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// The text with each of the joined spans, which lie in [from, to), shown as "****".
std::string masked_spans(std::string_view text, const std::vector<Span>& spans, size_t from = 0,
                         size_t to = std::string_view::npos) {
  to = std::min(to, text.size());
  std::string out;
  out.reserve(to - from);
  for (const Span& s : spans) {
    const size_t begin = std::max(s.begin, from), end = std::min(s.end, to);
    if (begin > end || (begin == end && s.begin != s.end)) continue;  // outside [from, to)
    out.append(text.substr(from, begin - from)).append("****");
    from = end;
  }
  out.append(text.substr(from, to - from));
  return out;
}

// The values of the credential parameters of the query (or fragment) text[from, to), whose
// parameters end at one of `separators`: "&", ";" or "?" by default (a URL put together from one
// that had a query already holds a second "?").
void add_parameter_spans(std::string_view text, size_t from, size_t to, std::vector<Span>& spans,
                         const char* separators = "&;?") {
  while (true) {
    const size_t end = std::min(text.find_first_of(separators, from), to);
    const std::string_view param = text.substr(from, end - from);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && is_credential_parameter(param.substr(0, eq))) {
      spans.push_back({from + eq + 1, end});
    }
    if (end >= to) return;
    from = end + 1;
  }
}

// Whether an authority without an "@" reads as a host with a port ("127.0.0.1:9", "h:8"): then
// its ":" is no user's, and nothing of it is user information.
bool is_host_and_port(std::string_view authority) {
  const size_t colon = authority.find(':');
  const std::string_view port = authority.substr(colon + 1);
  return !port.empty() && std::all_of(port.begin(), port.end(), is_ascii_digit);
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Whether an authority without an "@" begins with an IPv6 address in brackets, with or without a
// port, alone or first of a list of hosts ("[::1]", "[fe80::1%eth0]:5432", "[::1]:5,h:6"): a
// host, which user information never follows; its ":" are the address's.
bool is_bracketed_host(std::string_view authority) {
  const std::string_view first = authority.substr(0, authority.find(','));
  const size_t close = first.find(']');
  if (!first.starts_with('[') || close == std::string_view::npos) return false;
  const std::string_view address = first.substr(1, close - 1);
  const size_t zone = std::min(address.find('%'), address.size());
  const std::string_view digits = address.substr(0, zone), zone_id = address.substr(zone);
  const std::string_view port = first.substr(close + 1);
  return digits.find(':') != std::string_view::npos &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; }) &&
         std::all_of(zone_id.begin(), zone_id.end(),
                     [](char c) { return is_keyword_char(c) || std::string_view("%-.~").find(c) != std::string_view::npos; }) &&
         (port.empty() || (port.starts_with(':') && std::all_of(port.begin() + 1, port.end(), is_ascii_digit)));
}

// Whether an authority without an "@" reads as a list of hosts separated by "," as a database
// client reads one ("h1.example:5432,h2.example:5432"): each host a name (letters, digits, ".",
// "-", "_") with or without a port, an IPv6 address in brackets, or nothing.
bool is_host_list(std::string_view authority) {
  for (size_t from = 0; from <= authority.size();) {
    const size_t to = std::min(authority.find(',', from), authority.size());
    const std::string_view host = authority.substr(from, to - from);
    const std::string_view name = host.substr(0, host.find(':'));
    const bool named = std::all_of(name.begin(), name.end(), [](char c) {
      return is_keyword_char(c) || c == '.' || c == '-';
    });
    if (!host.empty() && !is_bracketed_host(host) &&
        (name.empty() || !named || (name.size() < host.size() && !is_host_and_port(host)))) {
      return false;
    }
    from = to + 1;
  }
  return true;
}

size_t authority_start(std::string_view url) {
  const size_t scheme_end = url.find("://");
  return scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
}

// Whether the text is a database URL: the database client looks for user information in it up to
// the first "/" only, also past a "?" or a "#".
bool is_database_url(std::string_view url) {
  const std::string head = ascii_lower(url.substr(0, 13));
  return head.starts_with("postgresql://") || head.starts_with("postgres://");
}

// Where the authority that begins at `start` ends, as far as user information goes.
size_t authority_end(std::string_view url, size_t start) {
  return std::min(url.find_first_of(is_database_url(url) ? "/" : "/?#", start), url.size());
}

// What reading the URLs of one text found out about the text after them, so that URLs standing in
// the path or the query of another (a text may hold many, and a URL in it runs to where the text
// ends it) do not have the same part read again: where the next "@" and "?" stand after a place,
// and from where to where a database URL's query holds no "@" that ends user information. Places
// are pointers into the text.
struct Lookahead {
  struct Range {
    const char* from = nullptr;
    const char* to = nullptr;
    bool holds(const char* p) const { return from != nullptr && p >= from && p <= to; }
  };
  Range next_at, next_mark;  // from a place in [from, to], the next "@" ("?") is at `to` (or the end)
  Range clean_query;         // a query beginning in [from, to] holds no such "@" to its end, `to`
};

// Where `c` next stands in the URL at or after `i` (the URL's size when nowhere); `known` keeps it.
size_t next_of(std::string_view url, char c, size_t i, Lookahead::Range* known) {
  if (known != nullptr && known->holds(url.data() + i)) return static_cast<size_t>(known->to - url.data());
  const size_t found = std::min(url.find(c, i), url.size());
  if (known != nullptr) *known = {url.data() + i, url.data() + found};
  return found;
}

// Whether what follows the authority of a database URL, which ends at `end`, holds an "@" that ends
// user information written raw, whose password begins with digits and a "/" (read as a port and a
// path): one in the path, before the query ("postgresql://u:12/ab@host/db"), or one in the query
// that no "=" precedes within its parameter ("postgresql://u:12/ab?cd@host/db"). Parameters end at
// "&" or at a later "?" (the password may hold one); "?user=me@srv" is the query's own.
bool has_user_at_after_authority(std::string_view url, size_t end, Lookahead* known) {
  const size_t mark = next_of(url, '?', end, known != nullptr ? &known->next_mark : nullptr);
  if (next_of(url, '@', end, known != nullptr ? &known->next_at : nullptr) < mark) return true;
  const size_t query = std::min(mark + 1, url.size());
  if (known != nullptr && known->clean_query.holds(url.data() + query) &&
      known->clean_query.to == url.data() + url.size()) {
    return false;
  }
  bool after_equals = false;
  for (size_t i = query; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '@' && !after_equals) return true;
    if (c == '=') {
      after_equals = true;
    } else if (c == '&' || c == '?') {
      after_equals = false;
    }
  }
  if (known != nullptr) known->clean_query = {url.data() + query, url.data() + url.size()};
  return false;
}

// Where the credentials of the user information of the URL whose authority begins at `start` lie:
// the password, or, for a URL with a scheme and no password, the user information as a whole;
// their end is the "@" before the host. A password may hold any character, "@", "/", "?" and "#"
// among them, as users write them: once the URL holds user information, it runs to the last "@" of
// the text, wherever it stands ("postgresql://u:p@w/x#y@host"), so that more is masked than
// needed, never less. The URL holds user information when its authority holds an "@"; when its
// authority has a ":" but reads as no host with a port ("u:pa/ss@host"); and, in a database URL
// whose authority does, when an "@" after it ends a password beginning with digits and a "/" (see
// has_user_at_after_authority). Otherwise an "@" after the authority is in the path, the query or
// the fragment ("http://h:9/team@acme/api" has no user information), and an authority that begins
// with an IPv6 address in brackets is a host ("postgresql://[::1]:1/team@acme"). With `host_lists`,
// a database URL's authority may be a list of hosts, each with its port ("postgresql://h1:5432,
// h2:5432/app?user=me@srv" has no user information). `known` serves the reading of many URLs of
// one text.
std::optional<Span> user_information(std::string_view url, size_t start, Lookahead* known = nullptr,
                                     bool host_lists = false) {
  const size_t end = authority_end(url, start);
  const std::string_view authority = url.substr(start, end - start);
  const size_t colon = url.find(':', start);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (colon < start + at) return Span{colon + 1, url.rfind('@')};
    // No password: what stands before the "@" of a URL is then often a token itself; without a
    // scheme ("name@host") it is an address, not a credential.
    if (start > 0) return Span{start, url.rfind('@')};
    return std::nullopt;
  }
  if (colon >= end || is_bracketed_host(authority)) return std::nullopt;
  const bool hosts = host_lists && authority.find(',') != std::string_view::npos && is_database_url(url)
                         ? is_host_list(authority)
                         : is_host_and_port(authority);
  const bool holds_user = hosts ? is_database_url(url) && has_user_at_after_authority(url, end, known)
                              : next_of(url, '@', end, known != nullptr ? &known->next_at : nullptr) < url.size();
  if (!holds_user) return std::nullopt;
  return Span{colon + 1, url.rfind('@')};
}

// The "@" that ends the user information of a database URL as the database client reads it: the
// first one, when it stands before the first "/".
std::optional<size_t> database_url_at(std::string_view url) {
  const size_t start = authority_start(url);
  const size_t at = url.find('@', start);
  if (at == std::string_view::npos || url.find('/', start) < at) return std::nullopt;
  return at;
}

// The password of a database URL as the database client reads it: from the ":" after the user to
// that "@" (percent-escapes are decoded afterwards).
std::optional<std::string_view> database_url_password(std::string_view url) {
  const auto at = is_database_url(url) ? database_url_at(url) : std::nullopt;
  if (!at) return std::nullopt;
  const size_t colon = url.find(':', authority_start(url));
  if (colon > *at) return std::nullopt;
  return url.substr(colon + 1, *at - colon - 1);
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

// Where a value of a connection string ends, as the database client reads it: a value in single
// quotes after its closing quote, any other at the first blank, a backslash escaping the character
// after it in both ("pass\ word", 'it\'s'). A quote never closed runs to the end.
size_t conninfo_value_end(std::string_view text, size_t i) {
  if (i < text.size() && text[i] == '\'') return literal_end(text, i);
  while (i < text.size() && !is_text_space(text[i])) i += text[i] == '\\' ? 2 : 1;
  return std::min(i, text.size());
}

// The value the database client takes from one as written: quotes removed, escapes resolved.
std::string conninfo_value(std::string_view written) {
  const bool quoted = written.starts_with('\'');
  std::string value;
  for (size_t i = quoted ? 1 : 0; i < written.size(); ++i) {
    if (written[i] == '\\') {
      if (++i < written.size()) value += written[i];
    } else if (quoted && written[i] == '\'') {
      break;
    } else {
      value += written[i];
    }
  }
  return value;
}

// A credential's value in a connection string of "keyword=value" pairs ("host=h port=5432
// password=pw"), as a host text may be given: [keyword, value) is "password=", [value, end) the
// value as written.
struct KeywordValue {
  size_t keyword, value, end;
};

// The values of credential keywords ("password", "sslpassword") of a connection string, read as
// the database client reads one: a keyword ends at "=" or a blank, blanks may stand around the
// "=", a value in quotes may be followed at once by the next keyword. Where the client would
// refuse the text (a word that is no keyword, a keyword without "="), the search goes on at the
// next word, so that a password written after it is masked all the same.
std::vector<KeywordValue> credential_keyword_values(std::string_view text) {
  std::vector<KeywordValue> found;
  size_t i = 0;
  while (i < text.size()) {
    if (is_text_space(text[i])) {
      ++i;
      continue;
    }
    const size_t keyword = i;
    while (i < text.size() && text[i] != '=' && !is_text_space(text[i])) ++i;
    const std::string_view name = text.substr(keyword, i - keyword);
    while (i < text.size() && is_text_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;  // no "=": the next word begins here
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_keyword_char)) {
      while (i < text.size() && !is_text_space(text[i])) ++i;  // no keyword: its word is skipped
      continue;
    }
    ++i;
    while (i < text.size() && is_text_space(text[i])) ++i;
    const size_t value = i;
    i = conninfo_value_end(text, i);
    if (is_credential_name(name)) found.push_back({keyword, value, i});
  }
  return found;
}

// Where the credentials of a URL or a host text lie, as they are written: the password of its
// user information (or a token standing for the user), the values of credential parameters of its
// query and fragment, and the values of credential keywords of a host given as a connection
// string. Not joined.
std::vector<Span> credential_spans(std::string_view url) {
  std::vector<Span> spans;
  for (const KeywordValue& kv : credential_keyword_values(url)) spans.push_back({kv.value, kv.end});
  const size_t start = authority_start(url);
  if (is_database_url(url)) {
    // The database client's query runs from the first "?" after its hosts (a host in brackets may
    // hold one) to the end, "#" and all, and only "&" separates its parameters: "?password=a?b#c"
    // gives it "a?b#c". Each "?" after the user information is taken for where it begins.
    const auto at = database_url_at(url);
    for (size_t q = url.find('?', at ? *at + 1 : start); q != std::string_view::npos; q = url.find('?', q + 1)) {
      add_parameter_spans(url, q + 1, url.size(), spans, "&");
    }
  }
  size_t host = start;  // where the rest of the authority begins (at the "@" after user information)
  if (auto user = user_information(url, start)) {
    spans.push_back(*user);
    host = user->end;
    if (url.substr(user->begin, user->end - user->begin).find_first_of("?#") != std::string_view::npos) {
      // The "@" stood in a query or a fragment: what follows it is one too.
      add_parameter_spans(url, host + 1, url.size(), spans);
      return spans;
    }
  }
  const size_t end = std::min(url.find_first_of("/?#", host), url.size());
  const size_t mark = url.find('?', end);
  const size_t hash = url.find('#', end);
  if (mark < hash) add_parameter_spans(url, mark + 1, std::min(hash, url.size()), spans);
  // The fragment: "#access_token=..." carries credentials too.
  if (hash != std::string_view::npos) add_parameter_spans(url, hash + 1, url.size(), spans);
  return spans;
}

}  // namespace

std::optional<std::string_view> url_credentials(std::string_view url) {
  const auto user = user_information(url, authority_start(url));
  if (!user) return std::nullopt;
  return url.substr(user->begin, user->end - user->begin);
}

std::string mask_url(std::string_view text) {
  // A URL from a reply (a redirect's target, an endpoint) cannot break the record's line.
  return escape_controls(masked_spans(text, joined(credential_spans(text))));
}

bool host_holds_user_information(std::string_view host) {
  return host.find('@', 1) != std::string_view::npos;
}

std::string mask_database_host(std::string_view host) {
  if (!host_holds_user_information(host)) return mask_url(host);
  return "****" + mask_url(host.substr(host.rfind('@')));
}

std::string mask_query(std::string_view query) {
  std::vector<Span> spans;
  add_parameter_spans(query, 0, query.size(), spans);
  return masked_spans(query, spans);
}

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

// Where a URL that begins at `i` ends in a text: where the text around it ends it, at white space,
// a quote (', " or the \" of a JSON text quoted in another), an angle bracket or a backquote. Each
// place ends a URL or not whatever comes before it.
size_t url_end(std::string_view text, size_t i) {
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_text_space(c) || c == '\'' || c == '"' || c == '<' || c == '>' || c == '`' ||
        (c == '\\' && i + 1 < text.size() && text[i + 1] == '"')) {
      break;
    }
  }
  return i;
}

// Where the scheme that ends at `i` (before its "://") begins in a text.
size_t scheme_begin(std::string_view text, size_t i) {
  while (i > 0 && (is_keyword_char(text[i - 1]) || text[i - 1] == '+' || text[i - 1] == '-' || text[i - 1] == '.')) --i;
  return i;
}

}  // namespace

std::string mask_urls_in_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The URLs of a text may stand in each other's paths and queries: each is read as mask_url reads
  // one, and what one reading found of the rest is kept, so that the text is read in linear time.
  Lookahead known;
  size_t run_from = 0, run_end = 0;  // url_end(text, p) is run_end for every p in [run_from, run_end]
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
      // Its user information (its scheme is out already), which needs an "@" after the "://".
      if (i + 3 < run_from || i + 3 > run_end) run_from = i + 3, run_end = url_end(text, i + 3);
      const size_t begin = scheme_begin(text, i);
      const std::string_view url = text.substr(begin, run_end - begin);
      const size_t start = i + 3 - begin;
      if (next_of(url, '@', start, &known.next_at) < url.size()) {
        if (const auto user = user_information(url, start, &known, true)) {
          out.append(text.substr(i, begin + user->begin - i)).append("****");
          i = begin + user->end;
          continue;
        }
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

// How a JSON writer escapes a string: control characters as "\n", "\t" and the like or all as
// "\u00XX"; DEL and every character beyond ASCII as themselves or as "\uXXXX" (a pair of
// surrogates beyond the basic plane); hexadecimal digits in lower or upper case.
struct JsonStyle {
  bool short_escapes, ascii, upper_hex;
};

const char* short_json_escape(unsigned char c) {
  switch (c) {
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

std::string json_spelling(std::string_view s, JsonStyle style) {
  const char* hex = style.upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  const auto unit = [&](char32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 15];
  };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    char32_t cp = c;
    const int n = c >= 0x80 && style.ascii ? utf8::decode(p, end, cp) : 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (style.short_escapes && short_json_escape(c) != nullptr) {
      out += short_json_escape(c);
    } else if (c < 0x20 || (style.ascii && c == 0x7f)) {
      unit(c);
    } else if (style.ascii && c >= 0x80 && n > 0) {
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
    } else {  // as it is; bytes that are not UTF-8 too
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n < 0 ? -n : n));
    }
    p += n < 0 ? -n : n;
  }
  return out;
}

// The text's bytes read as Latin-1 and written as UTF-8, as many servers read a header's value
// (and echo it).
std::string read_as_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The spellings a text may have by the time it stands in a record or an error text, in an order
// that depends on nothing but the steps (so that a text and how a record shows it can be paired
// spelling by spelling), repeats included. Each is made by at most one step of each kind, in
// this order: the bytes read as Latin-1; the database client's message made one line (a run of
// tabs, line feeds and carriage returns as one blank); control characters escaped as
// escape_controls does, or as a debug form quotes a text (quoted(), without its quotes); JSON
// escapes in any of the styles.
std::vector<std::string> spellings(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& read : {std::string(text), read_as_latin1(text)}) {
    for (const std::string& line : {read, blank_line_breaks(read)}) {
      const std::string debug = quoted(line);
      for (const std::string& escaped : {line, escape_controls(line), debug.substr(1, debug.size() - 2)}) {
        out.push_back(escaped);
        for (unsigned style = 0; style < 8; ++style) {
          out.push_back(json_spelling(escaped, {(style & 1) != 0, (style & 2) != 0, (style & 4) != 0}));
        }
      }
    }
  }
  return out;
}

// A remembered text and how a record shows it.
struct Known {
  std::string form, shown;
};

// The remembered texts, longest first. Readers take the current list without a lock; a writer
// publishes a new one. The lists before it are kept (a reader may still be looking at one): there
// is one per call that remembered something new, and they are few.
using KnownList = std::vector<Known>;
std::atomic<const KnownList*> g_known{nullptr};
std::mutex g_known_writer;

void publish(const std::vector<Known>& entries) {
  std::lock_guard lock(g_known_writer);
  const KnownList* current = g_known.load(std::memory_order_acquire);
  auto next = std::make_unique<KnownList>(current != nullptr ? *current : KnownList{});
  bool added = false;
  for (const Known& k : entries) {
    const auto same = [&](const Known& e) { return e.form == k.form; };
    if (k.form.empty() || k.form == k.shown || std::find_if(next->begin(), next->end(), same) != next->end()) continue;
    next->push_back(k);
    added = true;
  }
  if (!added) return;
  std::stable_sort(next->begin(), next->end(),
                   [](const Known& a, const Known& b) { return a.form.size() > b.form.size(); });
  g_known.store(next.release(), std::memory_order_release);
}

// The text percent-encoded: every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~", or only those a
// URL cannot hold as they are (controls, blanks and bytes beyond ASCII: what a URL parser
// encodes); hexadecimal digits in lower or upper case; a blank as "%20" or, form-encoded, "+".
std::string percent_spelling(std::string_view text, bool only_unsafe, bool lower_hex, bool plus) {
  const char* hex = lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = only_unsafe ? c > 0x20 && c < 0x7f
                                  : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                        c == '-' || c == '.' || c == '_' || c == '~';
    if (kept) {
      out += ch;
    } else if (c == ' ' && plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A credential in the forms it may take in a text: as given and percent-decoded, each in all its
// spellings (a debug form's escapes, JSON's, blanks for line breaks), and percent-encoded.
void add_secret_forms(std::string_view secret, std::vector<Known>& entries) {
  if (secret.size() < kMinKnownSecret) return;
  const std::string decoded = percent_decoded(secret);
  std::vector<std::string> forms = spellings(secret);
  if (decoded != secret) {
    for (std::string& form : spellings(decoded)) forms.push_back(std::move(form));
  }
  for (unsigned style = 0; style < 8; ++style) {
    forms.push_back(percent_spelling(decoded, (style & 1) != 0, (style & 2) != 0, (style & 4) != 0));
  }
  for (std::string& form : forms) {
    if (form.size() >= kMinKnownSecret) entries.push_back({std::move(form), "****"});
  }
}

}  // namespace

void remember_secret(std::string_view secret) {
  std::vector<Known> entries;
  add_secret_forms(secret, entries);
  publish(entries);
}

void remember_url_secrets(std::string_view url) {
  std::vector<Known> entries;
  const std::vector<Span> spans = credential_spans(url);
  // A client that takes texts ending at a NUL reads the host as far as its first one, and shows
  // a credential cut there.
  const size_t nul = std::min(url.find('\0'), url.size());
  for (const Span& s : spans) {
    add_secret_forms(url.substr(s.begin, s.end - s.begin), entries);
    if (s.begin < nul && nul < s.end) add_secret_forms(url.substr(s.begin, nul - s.begin), entries);
  }
  // What the database client takes for the password: a keyword's value unquoted and unescaped, a
  // database URL's password up to the first "@".
  for (const KeywordValue& kv : credential_keyword_values(url)) {
    add_secret_forms(conninfo_value(url.substr(kv.value, kv.end - kv.value)), entries);
  }
  if (auto password = database_url_password(url)) add_secret_forms(*password, entries);
  // The database client takes a host text (as far as its NUL) for a list of hosts separated by
  // "," and quotes each host it tried in its errors: each piece that holds a part of a credential
  // shows as mask_url shows it, however short that part is (a short piece in the double quotes
  // around it).
  const std::vector<Span> masked = joined(spans);
  const auto remember_pieces = [&](size_t end) {
    for (size_t from = 0; from <= end;) {
      const size_t to = std::min(url.find(',', from), end);
      const auto inside = [&](const Span& s) { return s.begin < s.end && s.begin < to && s.end > from; };
      if (std::any_of(masked.begin(), masked.end(), inside)) {
        std::string piece(url.substr(from, to - from));
        std::string shown = masked_spans(url, masked, from, to);
        if (piece.size() < kMinKnownSecret) {
          piece = '"' + piece + '"';
          shown = '"' + shown + '"';
        }
        std::vector<std::string> pieces = spellings(piece), shown_forms = spellings(shown);
        for (size_t k = 0; k < pieces.size(); ++k) entries.push_back({std::move(pieces[k]), std::move(shown_forms[k])});
      }
      from = to + 1;
    }
  };
  remember_pieces(url.size());
  if (nul < url.size()) remember_pieces(nul);
  publish(entries);
}

void remember_database_host_secrets(std::string_view host) {
  if (!host_holds_user_information(host)) return remember_url_secrets(host);
  std::vector<Known> entries;
  add_secret_forms(host.substr(0, host.rfind('@')), entries);
  for (const Span& s : credential_spans(host)) add_secret_forms(host.substr(s.begin, s.end - s.begin), entries);
  publish(entries);
}

std::optional<std::string> mask_known_secrets(std::string_view text) {
  const KnownList* known = g_known.load(std::memory_order_acquire);
  if (known == nullptr) return std::nullopt;
  std::optional<std::string> out;
  for (const Known& k : *known) {
    const std::string_view current = out ? std::string_view(*out) : text;
    size_t at = current.find(k.form);
    if (at == std::string_view::npos) continue;
    std::string replaced;
    replaced.reserve(current.size());
    size_t from = 0;
    while (at != std::string_view::npos) {
      replaced.append(current.substr(from, at - from)).append(k.shown);
      from = at + k.form.size();
      at = current.find(k.form, from);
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
