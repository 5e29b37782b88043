// The ontology loader on arbitrary JSON-LD text, the structure check of what it loads (which
// compiles the extraction patterns; its message shows no control character but the line feeds of
// the engine's layout), and the entity processor built from it, run over the input itself: its
// hits lie within the text and are the text between their offsets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "documents/ontology.h"

namespace {

// Whether `s` holds a control character (C0 but the line feed, DEL, C1) or U+2028, U+2029.
bool has_controls(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
    if (c == 0xE2 && (s.substr(i + 1, 2) == "\x80\xA8" || s.substr(i + 1, 2) == "\x80\xA9")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = vz::documents::parse_ontology_text(text);
  if (!loaded) return 0;
  const vz::documents::JsonLdOntologyLoader loader{std::string(vz::documents::kOntologyBaseIri)};
  if (auto checked = loader.validate_structure(*loaded); !checked && has_controls(checked.error().to_string())) {
    std::abort();
  }
  const vz::documents::OntologyEntityProcessor processor({&*loaded});
  for (const auto& hit : processor.extract_entities(text)) {
    if (hit.start > hit.end || hit.end > size || hit.text != text.substr(hit.start, hit.end - hit.start)) std::abort();
  }
  return 0;
}
