// The Python scripts the module carries inside itself. The table is generated at build time from
// the files in src/documents/scripts/, each row with the XXH3-64 tag of its content computed by
// the build.
#pragma once

#include <span>
#include <string_view>

namespace vz::documents {

struct ScriptAsset {
  std::string_view name;
  std::string_view content;
  std::string_view tag;  // XXH3-64 (seed 0) of the content, lower-case hexadecimal
};

// The embedded scripts, in the order they are written out.
std::span<const ScriptAsset> script_assets();

}  // namespace vz::documents
