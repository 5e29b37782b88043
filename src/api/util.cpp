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

}  // namespace vz::api
