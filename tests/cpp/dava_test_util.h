// Helpers shared by the DAVA tests: a temporary directory and whole-file reads and writes.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dava_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dava_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::vector<std::string> dir_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The names in `dir` without its temporary-file directory ".tmp" when that is an empty directory
// (as it is once every writer is done); one that holds anything stays in the list.
inline std::vector<std::string> names_left(const std::filesystem::path& dir) {
  std::vector<std::string> names = dir_names(dir);
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(dir / ".tmp", ec)) &&
      std::filesystem::is_empty(dir / ".tmp", ec) && !ec) {
    names.erase(std::find(names.begin(), names.end(), ".tmp"));
  }
  return names;
}

}  // namespace dava_test
