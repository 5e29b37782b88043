// debug_form.h first: its unqualified quoted() must not meet std::quoted from <iomanip>.
#include "common/debug_form.h"

#include "api/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.h"
#include "config/text_util.h"

namespace vz::api {

std::optional<std::string> env_var(const char* name) { return config::env_text(name); }

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when there is none.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > text.size() || !is_valid_utf8(text.substr(i, len))) return 0;
  return len;
}

}  // namespace

bool valid_utf8(std::string_view text) { return is_valid_utf8(text); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    size_t len = utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return "<empty>";
  constexpr size_t kLongKey = 20;
  if (secret.size() < kLongKey) return "****";
  return std::string(utf8_prefix(secret, 4)) + "****";
}

bool is_credential_name(std::string_view name) {
  const std::string lower = config::ascii_lower(name);
  static constexpr std::string_view kWords[] = {"password", "passwd",        "secret", "token", "apikey",
                                                "api_key",  "api-key",       "authorization", "cookie"};
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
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

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

tl::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  struct TooDeep {};
  try {
    auto limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxJsonDepth) throw TooDeep{};
      return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return tl::unexpected(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

tl::expected<std::string, FileReadError> read_whole_file(const std::string& path) {
  // A NUL would cut the name short and open another file.
  if (path.find('\0') != std::string::npos) return tl::unexpected(FileReadError{false, EINVAL});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(FileReadError{false, errno});
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return tl::unexpected(FileReadError{true, err});
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += vz::quoted(items[i]);
  }
  return out + "]";
}

void DeferredLog::flush() {
  for (auto& [level, message] : records_) log::write(level, kLogTarget, __FILE__, __LINE__, message);
  records_.clear();
}

}  // namespace vz::api
