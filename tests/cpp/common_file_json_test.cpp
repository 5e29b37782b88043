// Reading files named by callers and parsing outside JSON text: nothing blocks, nothing of the
// input is quoted back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/file.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;

TEST(CommonFile, OnlyRegularFilesAreReadAndNothingBlocks) {
  const fs::path dir = fs::temp_directory_path() / ("vz_common_file_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "content";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto plain = vz::read_whole_file((dir / "plain").string());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "content");
  const struct {
    std::string path;
    bool opened;
    int error;
  } refused[] = {
      {(dir / "fifo").string(), true, EINVAL},  // no writer: would wait for ever
      {"/dev/zero", true, EINVAL},               // would never end
      {dir.string(), true, EISDIR},
      {(dir / "missing").string(), false, ENOENT},
  };
  for (const auto& c : refused) {
    auto r = vz::read_whole_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().opened, c.opened) << c.path;
    EXPECT_EQ(r.error().error, c.error) << c.path;
  }
  fs::remove_all(dir);
}

TEST(CommonJson, ParseErrorsSayWhereNotWhat) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"password": "hunter2)",
       "[json.exception.parse_error.101] parse error at line 1, column 22: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {R"({"token": tk-4719})",
       "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing value - "
       "invalid literal"},
      {R"({"a": 1} {"pin": 1e99999})",
       "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {R"({"pin": 1e99999})", "[json.exception.out_of_range.406] number overflow"},
  };
  for (const auto& c : cases) {
    auto r = vz::parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
