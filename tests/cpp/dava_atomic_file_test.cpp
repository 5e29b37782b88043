#include "dava/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <optional>
#include <tuple>

#include "common/runtime.h"
#include "dava_test_util.h"

namespace fs = std::filesystem;
using namespace vz::dava;
using dava_test::dir_names;
using dava_test::names_left;
using dava_test::read_file;
using dava_test::TempDir;
using dava_test::write_file;

namespace {

int write_text(const fs::path& dest, std::string_view text, MadeFiles* made = nullptr) {
  const std::string_view parts[] = {text.substr(0, 3), text.substr(3)};
  return write_file_atomic(dest, parts, made);
}

}  // namespace

TEST(AtomicFile, NewAndReplacedFilesLeaveNothingElseBehind) {
  TempDir dir;
  const fs::path dest = dir.path() / "f.rbixb";
  ASSERT_EQ(write_text(dest, "first version"), 0);
  EXPECT_EQ(read_file(dest), "first version");

  // A reader that opened the old file keeps reading it whole: the file is replaced, not rewritten.
  std::ifstream old_reader(dest, std::ios::binary);
  ASSERT_EQ(write_text(dest, "second"), 0);
  EXPECT_EQ(read_file(dest), "second");
  std::string old_content((std::istreambuf_iterator<char>(old_reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old_content, "first version");

  write_file(dir.path() / "source", "copied bytes");
  ASSERT_EQ(copy_file_atomic(dir.path() / "source", dest), 0);
  EXPECT_EQ(read_file(dest), "copied bytes");
  EXPECT_EQ(names_left(dir.path()), (std::vector<std::string>{"f.rbixb", "source"}));
}

TEST(AtomicFile, WhatIsNotARegularFileIsReplacedOrRefusedLikeARename) {
  TempDir dir;
  // A directory in the way is an error and stays as it was.
  const fs::path taken = dir.path() / "taken";
  fs::create_directories(taken / "inside");
  EXPECT_EQ(write_text(taken, "data"), EISDIR);
  write_file(dir.path() / "source", "bytes");
  EXPECT_EQ(copy_file_atomic(dir.path() / "source", taken), EISDIR);
  EXPECT_TRUE(fs::is_directory(taken / "inside"));

  // A symbolic link is replaced itself; what it points to is left alone.
  write_file(dir.path() / "target", "untouched");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  ASSERT_EQ(write_text(dir.path() / "link", "new file"), 0);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_file(dir.path() / "link"), "new file");
  EXPECT_EQ(read_file(dir.path() / "target"), "untouched");

  // A FIFO in the way (no writer, no reader) is replaced without waiting for either.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(write_text(dir.path() / "fifo", "data"), 0);
  EXPECT_EQ(read_file(dir.path() / "fifo"), "data");
  fs::remove(dir.path() / "fifo");

  EXPECT_EQ(write_text(dir.path() / "missing" / "f", "data"), ENOENT);
  // The longest name a file may have is still written (through a shorter temporary name).
  const std::string longest(255, 'n');
  ASSERT_EQ(write_text(dir.path() / longest, "data"), 0);
  fs::remove(dir.path() / longest);
  EXPECT_EQ(names_left(dir.path()), (std::vector<std::string>{"link", "source", "taken", "target"}));
}

TEST(AtomicFile, TheSameBytesAgainLeaveTheFileAlone) {
  TempDir dir;
  const fs::path dest = dir.path() / "f.rbixb";
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_EQ(write_text(dest, "same bytes"), 0);
  const auto first = inode(dest);
  ASSERT_EQ(write_text(dest, "same bytes"), 0);
  EXPECT_EQ(inode(dest), first);
  write_file(dir.path() / "source", "same bytes");
  ASSERT_EQ(copy_file_atomic(dir.path() / "source", dest), 0);
  EXPECT_EQ(inode(dest), first);
  ASSERT_EQ(copy_file_atomic(dest, dest), 0);  // a file copied onto itself stays whole
  EXPECT_EQ(read_file(dest), "same bytes");

  // Likewise a file this process never wrote (another writer's, or one from an earlier run): each
  // under a name of its own, which this process has not written lately either.
  int round = 0;
  for (const auto& [there, wanted, kept] : {std::tuple{"older bytes", "older bytes", true},
                                            std::tuple{"older bytes", "older bytez", false},
                                            std::tuple{"older", "older bytes", false}}) {
    const fs::path other = dir.path() / ("other" + std::to_string(round++) + ".rbixb");
    write_file(other, there);
    const auto before = inode(other);
    ASSERT_EQ(write_text(other, wanted), 0);
    EXPECT_EQ(read_file(other), wanted);
    EXPECT_EQ(inode(other) == before, kept) << there << " -> " << wanted;
    fs::remove(other);
  }

  // Long files (their ends compared first) that differ only in one byte, at the start, the end or
  // just before the end's stretch, are written or copied; the same bytes stay.
  const std::string long_bytes(20000, 'q');
  for (const std::size_t at : {std::size_t{0}, long_bytes.size() - 1, long_bytes.size() - 4097, std::string::npos}) {
    std::string other = long_bytes;
    if (at != std::string::npos) other[at] = 'x';
    for (const bool copy : {false, true}) {
      const fs::path target = dir.path() / "long.rbixb";
      write_file(target, long_bytes);
      const auto before = inode(target);
      if (copy) {
        write_file(dir.path() / "long source", other);
        ASSERT_EQ(copy_file_atomic(dir.path() / "long source", target), 0);
        fs::remove(dir.path() / "long source");
      } else {
        ASSERT_EQ(write_text(target, other), 0);
      }
      EXPECT_EQ(read_file(target), other);
      EXPECT_EQ(inode(target) == before, at == std::string::npos) << at << (copy ? " copied" : " written");
      fs::remove(target);
    }
  }

  // Bytes that differ only at the end, of the same length, are written.
  ASSERT_EQ(write_text(dest, "same bytez"), 0);
  EXPECT_EQ(read_file(dest), "same bytez");
  EXPECT_NE(inode(dest), first);

  // A file with a second link, or a link to a file of the same bytes, is replaced all the same:
  // leaving it would keep it shared.
  fs::create_hard_link(dest, dir.path() / "second");
  ASSERT_EQ(write_text(dest, "same bytez"), 0);
  EXPECT_NE(inode(dest), inode(dir.path() / "second"));
  fs::create_symlink(dir.path() / "second", dir.path() / "link");
  ASSERT_EQ(write_text(dir.path() / "link", "same bytez"), 0);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(names_left(dir.path()), (std::vector<std::string>{"f.rbixb", "link", "second", "source"}));
}

namespace {
// The id of a process that has ended and been reaped.
long dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<long>(child);
}
}  // namespace

TEST(AtomicFile, TemporaryFilesOfWritersNoLongerRunningAreRemoved) {
  TempDir dir;
  const long dead = dead_pid(), self = static_cast<long>(::getpid());
  const auto temp = [](const std::string& name, long pid, int n) {
    return "." + name + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
  };
  const fs::path tmp = dir.path() / ".tmp";
  fs::create_directory(tmp);
  const std::vector<std::string> stale = {temp("a-1-1.rbixb", dead, 0), temp(".build_manifest.json", dead, 7),
                                          temp("x.y.z", dead, 12)};
  const std::vector<std::string> kept = {
      temp("a-1-1.rbixb", self, 1),   // this process's own
      temp("a-1-1.rbixb", 1, 2),      // a process alive
      "a-1-1.rbixb",                  // not a temporary name
      "." + std::to_string(dead) + ".0.tmp",  // no name before the pid
      ".a." + std::to_string(dead) + ".x.tmp",
      ".a.x." + std::to_string(dead) + ".tmp",
  };
  for (const auto& n : stale) write_file(tmp / n, "part");
  for (const auto& n : kept) write_file(tmp / n, "keep");
  // Named like one, but no regular file: never touched.
  const std::string link = temp("link", dead, 3), sub = temp("sub", dead, 4);
  fs::create_symlink(tmp / "a-1-1.rbixb", tmp / link);
  fs::create_directory(tmp / sub);
  // The finished files beside are not the sweep's to look at.
  const std::vector<std::string> finished = {"a-1-1.rbixb", "b-2-2.rbixb", ".build_manifest.json"};
  for (const auto& n : finished) write_file(dir.path() / n, "done");

  EXPECT_EQ(remove_stale_temp_files(dir.path()), stale.size());
  std::vector<std::string> want = kept;
  want.push_back(link);
  want.push_back(sub);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dir_names(tmp), want);
  for (const auto& n : finished) EXPECT_EQ(read_file(dir.path() / n), "done") << n;
  EXPECT_EQ(remove_stale_temp_files(dir.path() / "missing"), 0u);
  EXPECT_EQ(remove_stale_temp_files(dir.path() / "a-1-1.rbixb"), 0u);  // not a directory

  // A ".tmp" that is a symbolic link is not followed.
  TempDir elsewhere;
  write_file(elsewhere.path() / stale[0], "part");
  fs::create_directory(dir.path() / "linked");
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "linked" / ".tmp");
  EXPECT_EQ(remove_stale_temp_files(dir.path() / "linked"), 0u);
  EXPECT_TRUE(fs::exists(elsewhere.path() / stale[0]));

  // Where ".tmp" cannot serve, writers leave their temporary files beside the finished ones, and
  // the sweep looks there too.
  const fs::path beside = dir.path() / "beside";
  fs::create_directory(beside);
  write_file(beside / ".tmp", "not a directory");
  write_file(beside / stale[0], "part");
  write_file(beside / kept[0], "keep");
  write_file(beside / "a-1-1.rbixb", "done");
  EXPECT_EQ(remove_stale_temp_files(beside), 1u);
  EXPECT_EQ(dir_names(beside), (std::vector<std::string>{kept[0], ".tmp", "a-1-1.rbixb"}));

  EXPECT_EQ(temp_file_writer(temp("a", 42, 0)), std::optional<long>(42));
  EXPECT_EQ(temp_file_writer(".a.0.0.tmp"), std::nullopt);
  EXPECT_EQ(temp_file_writer("a.42.0.tmp"), std::nullopt);
}

// Temporary files are made in the ".tmp" directory of the target's directory, which is made when
// first needed (private to this user); one that cannot serve (not a directory, or a symbolic link
// to elsewhere) sends them beside the target, and the writes succeed all the same.
TEST(AtomicFile, TemporaryFilesHaveADirectoryOfTheirOwn) {
  TempDir dir;
  write_file(dir.path() / "source", "copied");
  ASSERT_EQ(write_text(dir.path() / "f", "one"), 0);
  ASSERT_EQ(write_text(dir.path() / "f", "two"), 0);  // a replacement takes a temporary name
  ASSERT_EQ(copy_file_atomic(dir.path() / "source", dir.path() / "g"), 0);
  EXPECT_EQ(read_file(dir.path() / "f"), "two");
  EXPECT_EQ(read_file(dir.path() / "g"), "copied");
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / ".tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(names_left(dir.path()), (std::vector<std::string>{"f", "g", "source"}));

  TempDir elsewhere;
  for (const char* kind : {"file", "symlink"}) {
    SCOPED_TRACE(kind);
    const fs::path sub = dir.path() / kind;
    fs::create_directory(sub);
    if (std::string_view(kind) == "file") {
      write_file(sub / ".tmp", "not a directory");
    } else {
      fs::create_directory_symlink(elsewhere.path(), sub / ".tmp");
    }
    ASSERT_EQ(write_text(sub / "f", "one"), 0);
    ASSERT_EQ(write_text(sub / "f", "two"), 0);
    ASSERT_EQ(copy_file_atomic(dir.path() / "source", sub / "g"), 0);
    EXPECT_EQ(read_file(sub / "f"), "two");
    EXPECT_EQ(read_file(sub / "g"), "copied");
    EXPECT_EQ(dir_names(sub), (std::vector<std::string>{".tmp", "f", "g"}));
  }
  EXPECT_EQ(dir_names(elsewhere.path()), std::vector<std::string>{});
}

TEST(AtomicFile, ManyPartsAreWrittenWhole) {
  TempDir dir;
  // More parts than one gathered write takes, some of them empty.
  std::vector<std::string> texts;
  std::vector<std::string_view> parts;
  std::string expected;
  for (int i = 0; i < 40; ++i) texts.push_back(i % 7 == 0 ? std::string() : std::string(i * 100, char('a' + i % 26)));
  for (const auto& t : texts) {
    parts.push_back(t);
    expected += t;
  }
  ASSERT_EQ(write_file_atomic(dir.path() / "f", parts), 0);
  EXPECT_EQ(read_file(dir.path() / "f"), expected);
}

TEST(AtomicFile, LinkOrCopyLinksOnlyANewName) {
  TempDir dir;
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  write_file(dir.path() / "source", "version one");
  fs::create_directory(dir.path() / "staging");
  const fs::path dest = dir.path() / "staging" / "f";
  ASSERT_EQ(link_or_copy_file_atomic(dir.path() / "source", dest), 0);
  EXPECT_EQ(inode(dest), inode(dir.path() / "source"));

  // The source replaced whole (as its writers do) leaves the staged bytes as they were.
  ASSERT_EQ(write_text(dir.path() / "source", "version two"), 0);
  EXPECT_EQ(read_file(dest), "version one");
  // A taken name is copied over, not linked.
  ASSERT_EQ(link_or_copy_file_atomic(dir.path() / "source", dest), 0);
  EXPECT_EQ(read_file(dest), "version two");
  EXPECT_NE(inode(dest), inode(dir.path() / "source"));

  // A symbolic link is read through, a missing source is the copy's error.
  fs::create_symlink(dir.path() / "source", dir.path() / "alias");
  ASSERT_EQ(link_or_copy_file_atomic(dir.path() / "alias", dir.path() / "staging" / "g"), 0);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "staging" / "g"));
  EXPECT_EQ(read_file(dir.path() / "staging" / "g"), "version two");
  EXPECT_EQ(link_or_copy_file_atomic(dir.path() / "missing", dir.path() / "staging" / "h"), ENOENT);
  EXPECT_EQ(names_left(dir.path() / "staging"), (std::vector<std::string>{"f", "g"}));
}

// A call that stops takes back the index file it wrote and its staged copy: only a name it found
// free and that no other write of the process came to since.
TEST(AtomicFile, AStoppedCallTakesBackOnlyTheFilesItMade) {
  enum class Since { Nothing, PlainWrite, OtherCall };
  struct Case {
    const char* what;
    std::optional<std::string> before;  // bytes at both names before the call
    Since since;
    bool taken_back;
  };
  const Case cases[] = {
      {"made by the call", std::nullopt, Since::Nothing, true},
      {"there before, the same bytes", "index bytes", Since::Nothing, false},
      {"there before, other bytes", "an earlier run's", Since::Nothing, false},
      {"written since by a writer that keeps no track", std::nullopt, Since::PlainWrite, false},
      {"found since by another call", std::nullopt, Since::OtherCall, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir.path() / "out");
    fs::create_directory(dir.path() / "staging");
    const fs::path index = dir.path() / "out" / "f.rbixb", staged = dir.path() / "staging" / "f.rbixb";
    if (c.before) {
      write_file(index, *c.before);
      write_file(staged, *c.before);
    }
    MadeFiles made;
    ASSERT_EQ(write_text(index, "index bytes", &made), 0);
    ASSERT_EQ(link_or_copy_file_atomic(index, staged, &made), 0);
    std::optional<MadeFiles> other;
    if (c.since == Since::PlainWrite) ASSERT_EQ(write_text(index, "index bytes"), 0);
    if (c.since == Since::OtherCall) ASSERT_EQ(write_text(index, "index bytes", &other.emplace()), 0);
    made.take_back();
    EXPECT_EQ(fs::exists(index), !c.taken_back);
    EXPECT_EQ(fs::exists(staged), !c.taken_back);
    if (other) other->take_back();  // it found the file there: not its own either
    EXPECT_EQ(fs::exists(index), !c.taken_back);
  }
}

TEST(AtomicFile, MadeFilesLetGoStayUnlessTheWorkIsToStop) {
  for (const bool stop : {false, true}) {
    TempDir dir;
    const fs::path dest = dir.path() / "f.rbixb";
    {
      vz::runtime::Scope scope(std::make_shared<std::atomic<bool>>(stop));
      MadeFiles made;
      ASSERT_EQ(write_text(dest, "index bytes", &made), 0);
    }
    EXPECT_EQ(fs::exists(dest), !stop) << stop;
  }
}
