// Where the module keeps its output when the caller has not said.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vz {

// First that applies: the configured path when present and not empty; VYR_LOCAL_DATA_DIR when set,
// valid UTF-8 and not empty; the nearest directory at or above the current one that holds ".git",
// joined with ".voroved"; HOME joined with ".voroved" when HOME is set; the temporary directory
// (TMPDIR, else "/tmp") joined with ".voroved".
std::filesystem::path resolve_output_directory(const std::optional<std::string>& configured);

}  // namespace vz
