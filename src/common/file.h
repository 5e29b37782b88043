// Reading a whole file.
#pragma once

#include <tl/expected.hpp>

#include <string>

namespace vz {

// Why a file could not be read: whether it was opened, and the system's error number (EINVAL,
// unopened, for a name holding NUL).
struct FileReadError {
  bool opened;
  int error;
};

tl::expected<std::string, FileReadError> read_whole_file(const std::string& path);

}  // namespace vz
