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

// Reads a regular file whole; the file is opened without blocking, so a FIFO fails at once.
tl::expected<std::string, FileReadError> read_whole_file(const std::string& path);

// 0 when the open descriptor is a regular file; else the error its use fails with: EISDIR for a
// directory, EINVAL for any other kind (a FIFO, a device: reading it may never end), or fstat's.
int regular_file_error(int fd);

}  // namespace vz
