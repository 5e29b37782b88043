// The ontology loader on arbitrary JSON-LD text, and the structure check of what it loads (which
// compiles the extraction patterns).
#include <cstdint>
#include <string>
#include <string_view>

#include "documents/ontology.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto loaded = vz::documents::parse_ontology_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!loaded) return 0;
  const vz::documents::JsonLdOntologyLoader loader{std::string(vz::documents::kOntologyBaseIri)};
  (void)loader.validate_structure(*loaded);
  return 0;
}
