// Files that others read are written under a temporary name and renamed into place, so a reader
// never sees a half-written file under the final name. Temporary names live in the hidden
// directory ".tmp" of the target's directory (made on first need, 0o700), apart from the finished
// files; beside the target only when that directory cannot serve.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vz::dava {

// The files a call made at names that were free, for the call to take back when it stops: a
// stopped call leaves no file behind. A name taken before the call wrote to it (by an earlier run
// or another call, most likely with the same bytes) is never the call's to free. A file is taken
// back only while no other write of this process has come to its name since (that writer may
// have found the file there and count on it); names are told apart by their last component.
// Let go while the work of its thread is to stop (runtime::stop_requested), it takes its files
// back; otherwise they stay.
class MadeFiles {
 public:
  MadeFiles();
  ~MadeFiles();
  MadeFiles(const MadeFiles&) = delete;
  MadeFiles& operator=(const MadeFiles&) = delete;
  // Removes the files made so far (under the rule above).
  void take_back();

 private:
  friend class NameWrite;
  void let_go();
  uint64_t maker_;
  std::vector<std::string> names_;  // marked
  std::vector<std::filesystem::path> made_;
};

// One write of `dest`, from before it looks at the name until it is done; `made` (may be null)
// follows it. made(): the write put the first file under a name that was free.
class NameWrite {
 public:
  NameWrite(const std::filesystem::path& dest, MadeFiles* made);
  ~NameWrite();
  NameWrite(const NameWrite&) = delete;
  NameWrite& operator=(const NameWrite&) = delete;
  void made();

 private:
  std::filesystem::path dest_;
  MadeFiles* made_files_;
  bool made_ = false;
};

// Writes the concatenation of `parts` to `dest` (mode 0666 before the umask). Returns 0 or an
// errno value; on failure nothing is left behind but what was at `dest` before. A regular file
// at `dest` that already holds exactly these bytes is left as it is.
// `made`, when given, follows the file written (MadeFiles).
int write_file_atomic(const std::filesystem::path& dest, std::span<const std::string_view> parts,
                      MadeFiles* made = nullptr);

// Copies `src` to `dest` the same way (and likewise leaves a `dest` with the same bytes alone).
// Returns 0 or an errno value.
int copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest, MadeFiles* made = nullptr);

// Whether `name` is one of the temporary names given above, and then the writer's process id.
std::optional<long> temp_file_writer(std::string_view name);

// Removes the temporary files for targets in `dir` (regular files of that naming in its ".tmp")
// whose writer is no longer running: a writer killed mid-write leaves its file behind for ever
// otherwise. Files of this process and of every process alive (or not ours to ask about) stay.
// Lists the temporary-file directory only, so its cost does not grow with the finished files of
// `dir`. Returns the number removed.
size_t remove_stale_temp_files(const std::filesystem::path& dir);

// Puts the bytes of `src` at `dest` as copy_file_atomic does, but by a hard link when nothing is
// at `dest` yet and the file system allows it: one directory entry instead of a new file. Only for
// a `src` that is never changed in place (replaced whole through a rename, as this file's writers
// do), so that the link reads as a copy. Returns 0 or an errno value.
int link_or_copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest,
                             MadeFiles* made = nullptr);

}  // namespace vz::dava
