// debug_form.h first: its unqualified quoted() must not meet std::quoted from <iomanip>.
#include "common/debug_form.h"

#include "api/util.h"

#include "common/text.h"

namespace vz::api {

std::optional<std::string> env_var(const char* name) { return vz::env_text(name); }

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += vz::quoted(items[i]);
  }
  return out + "]";
}

std::string_view url_head(std::string_view url) {
  const size_t scheme_end = url.find("://");
  std::string_view head = url.substr(0, url.find_first_of("?#", scheme_end == std::string_view::npos ? 0 : scheme_end + 3));
  // Before a query or fragment a "/" ends the path of a bare host ("https://h/?token=T").
  if (head.size() < url.size()) {
    while (head.ends_with('/')) head.remove_suffix(1);
  }
  return head;
}

std::string append_path(std::string_view url, std::string_view path) {
  const std::string_view head = url_head(url);
  const size_t tail = url.find_first_of("?#", head.size());
  std::string out(head);
  out.append(path);
  if (path.find_first_of("?#") == std::string_view::npos && tail != std::string_view::npos) out.append(url.substr(tail));
  return out;
}

}  // namespace vz::api
