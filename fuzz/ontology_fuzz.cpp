// The ontology loader on arbitrary JSON-LD text, the structure check of what it loads (which
// compiles the extraction patterns), and the entity processor built from it, run over the input
// itself: its hits lie within the text and are the text between their offsets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "documents/ontology.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = vz::documents::parse_ontology_text(text);
  if (!loaded) return 0;
  const vz::documents::JsonLdOntologyLoader loader{std::string(vz::documents::kOntologyBaseIri)};
  (void)loader.validate_structure(*loaded);
  const vz::documents::OntologyEntityProcessor processor({&*loaded});
  for (const auto& hit : processor.extract_entities(text)) {
    if (hit.start > hit.end || hit.end > size || hit.text != text.substr(hit.start, hit.end - hit.start)) std::abort();
  }
  return 0;
}
