/*
 * Tries each source in turn and returns the first hit, creating nothing on disk.
 */
#include "common/output_dir.h"

#include "common/utf8.h"

#include <cstdlib>
#include <system_error>

namespace vz {

std::filesystem::path resolve_output_directory(const std::optional<std::string>& configured) {
  namespace fs = std::filesystem;
  if (configured && !configured->empty()) return fs::path(*configured);
  if (const char* env = std::getenv("VYR_LOCAL_DATA_DIR"); env != nullptr && *env != '\0' && is_valid_utf8(env)) {
    return fs::path(env);
  }
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  // When the current directory can't be read, the search is skipped and HOME comes next.
  if (!ec) {
    for (;;) {
      // A failed check reads as absent, so the climb goes on.
      if (fs::exists(dir / ".git", ec)) return dir / ".voroved";
      fs::path parent = dir.parent_path();
      // The root is its own parent, which ends the climb.
      if (parent == dir || parent.empty()) break;
      dir = parent;
    }
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home) / ".voroved";
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / ".voroved";
}

}  // namespace vz
