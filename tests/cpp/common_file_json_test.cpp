// Reading files named by callers and parsing outside JSON text: nothing blocks, nothing of the
// input is quoted back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>

#include <fstream>
#include <string>
#include <vector>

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

// The blocks a reader hands out, joined back, and their sizes; or the error that ended them. With
// a contiguous copy: how many blocks came with their bytes there, one after another from its start.
struct ReadBack {
  std::string joined;
  std::vector<std::size_t> sizes;
  int error = 0;
  std::size_t in_copy = 0;
};

ReadBack read_back(int fd, std::size_t block_size, std::size_t stop_after = SIZE_MAX, bool contiguous = false,
                   std::size_t stop_copy_after = SIZE_MAX) {
  ReadBack out;
  vz::FileBlockReader reader(fd, block_size, contiguous);
  for (std::size_t i = 0; i < stop_after; ++i) {
    auto b = reader.next();
    if (!b) {
      out.error = b.error();
      break;
    }
    if (!*b) {
      EXPECT_FALSE(reader.next().value().has_value());  // the end stays the end
      break;
    }
    const auto& block = **b;
    if (block.copy_owner) {
      if (!block.only_in_copy) EXPECT_EQ(block.copy, block.bytes);
      EXPECT_EQ(block.copy.data(), block.copy_owner->data() + out.joined.size());
      ++out.in_copy;
      if (out.in_copy == stop_copy_after) block.copy_owner->stop();
    } else {
      EXPECT_FALSE(block.only_in_copy);
    }
    if (block.only_in_copy) EXPECT_TRUE(block.bytes.empty());
    out.sizes.push_back(block.data().size());
    out.joined += block.data();
  }
  return out;
}

TEST(CommonFile, BlockReaderGivesTheBlocksOfFixedSizeReads) {
  const fs::path dir = fs::temp_directory_path() / ("vz_block_reader_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr std::size_t kBlock = 8192, kStep = vz::FileBlockReader::kStep;
  // Around the block size, the first step (read on the caller's thread) and the later ones (on the
  // reader's thread, more of them than it keeps ready).
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, kStep - 1, kStep, kStep + 1,
                           3 * kStep + kBlock + 17, (vz::FileBlockReader::kAhead + 3) * kStep}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
    const fs::path path = dir / "input";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const ReadBack r = read_back(fd, kBlock);
    EXPECT_EQ(r.error, 0) << size;
    EXPECT_TRUE(r.joined == data) << size;
    ASSERT_EQ(r.sizes.size(), (size + kBlock - 1) / kBlock) << size;
    for (std::size_t i = 0; i + 1 < r.sizes.size(); ++i) ASSERT_EQ(r.sizes[i], kBlock) << size << " block " << i;
    if (!r.sizes.empty()) {
      EXPECT_EQ(r.sizes.back(), size - (r.sizes.size() - 1) * kBlock) << size;
    }
    // Left early: the reader's thread is stopped and joined while it may still be reading ahead.
    (void)::lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(read_back(fd, kBlock, 3).joined, data.substr(0, std::min(size, 3 * kBlock))) << size;
    // With the contiguous copy: every block is there as well, unless the copy was stopped; then
    // blocks read ahead before the stop may still be, later ones not.
    const std::size_t blocks = r.sizes.size();
    (void)::lseek(fd, 0, SEEK_SET);
    const ReadBack copied = read_back(fd, kBlock, SIZE_MAX, true);
    EXPECT_TRUE(copied.joined == data) << size;
    EXPECT_EQ(copied.in_copy, blocks) << size;
    (void)::lseek(fd, 0, SEEK_SET);
    const ReadBack stopped = read_back(fd, kBlock, SIZE_MAX, true, 2);
    EXPECT_TRUE(stopped.joined == data) << size;
    const std::size_t ahead = (vz::FileBlockReader::kAhead + 2) * (kStep / kBlock);
    EXPECT_LE(stopped.in_copy, std::min(blocks, ahead)) << size;
    EXPECT_GE(stopped.in_copy, std::min<std::size_t>(blocks, 2)) << size;
    if (blocks > ahead) {
      EXPECT_LT(stopped.in_copy, blocks) << size;
    }
    ::close(fd);
  }
  // A failed read ends the blocks with its error number, and stays the answer.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  vz::FileBlockReader reader(dir_fd, kBlock);
  for (int i = 0; i < 2; ++i) {
    auto b = reader.next();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), EISDIR);
  }
  ::close(dir_fd);
  fs::remove_all(dir);
}

// Reads the file back under an address-space limit that leaves room for a few steps of blocks,
// none for a new 8 MiB thread stack or mapping (a copy may still come from memory the process
// already holds): 0 when every byte came, in order.
int read_back_with_little_memory(const fs::path& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (4u << 20);
  const rlimit rl{limit, limit};
  if (fd < 0 || pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) return 2;
  vz::FileBlockReader reader(fd, 8192, true);
  std::size_t at = 0;
  for (;;) {
    auto b = reader.next();
    if (!b) return 3;
    if (!*b) break;
    const std::string_view bytes = (*b)->data();
    if (data.compare(at, bytes.size(), bytes) != 0) return 4;
    if ((*b)->copy_owner && (*b)->copy != bytes) return 6;
    at += bytes.size();
  }
  return at == data.size() ? 0 : 5;
}

// Where memory is too short for a thread's stack (and for the contiguous copy, unless freed memory
// serves), the file is still read whole, on the caller's thread.
TEST(CommonFile, BlockReaderReadsOnWhenNoThreadOrCopyCanBeHad) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the whole address space";
#else
  const fs::path path = fs::temp_directory_path() / ("vz_block_reader_short_" + std::to_string(::getpid()));
  constexpr std::size_t kSize = 6 * vz::FileBlockReader::kStep + 123;
  std::string data(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  EXPECT_EXIT(std::_Exit(read_back_with_little_memory(path, data)), ::testing::ExitedWithCode(0), "");
  fs::remove(path);
#endif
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


TEST(CommonJson, StreamedReadAgreesWithTheWholeParse) {
  // Success and failure, message for message, the nesting limit included: 128 levels holding a
  // value pass, 129 fail, 129 empty ones pass (the whole parse sees no value that deep).
  auto nested = [](int levels, const std::string& inner) {
    return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
  };
  const std::string texts[] = {
      R"({"password": "hunter2)", R"({"token": tk-4719})", R"({"a": 1} {"pin": 1e99999})", R"({"pin": 1e99999})",
      "", "  ", "{}", "[]", "7", "\"s\"", "{\"a\":1,}", "[1,2", "{\"elements\": [1, {\"x\": [}]}",
      "{\"elements\": [1, 2]} x", nested(128, "1"), nested(129, "1"), nested(129, ""), nested(300, "1"),
      "{\"elements\": " + nested(127, "1") + "}", "{\"elements\": " + nested(128, "1") + "}",
      "{\"skipped\": " + nested(128, "{\"a\": 1}") + "}", R"({"a": "\ud800"})", "[1e400]", "{\"a\":1}\n\t "};
  vz::JsonStreamPlan plan;
  plan.kept = {"metadata"};
  plan.streamed = {"elements"};
  plan.on_entry = [](std::string_view, nlohmann::json&&) {};
  for (const std::string& text : texts) {
    auto whole = vz::parse_json(text);
    for (const vz::JsonStreamPlan& p : {plan, vz::JsonStreamPlan{}}) {
      auto streamed = vz::read_json_streamed(text, p);
      ASSERT_EQ(streamed.has_value(), whole.has_value()) << text.substr(0, 80);
      if (!whole) {
        EXPECT_EQ(streamed.error(), whole.error()) << text.substr(0, 80);
      }
    }
  }
}

TEST(CommonJson, StreamedReadKeepsAndStreamsByThePlan) {
  std::vector<std::pair<std::string, nlohmann::json>> entries;
  std::vector<std::string> restarts;
  vz::JsonStreamPlan plan;
  plan.kept = {"meta"};
  plan.streamed = {"list"};
  plan.on_entry = [&](std::string_view m, nlohmann::json&& e) { entries.emplace_back(std::string(m), std::move(e)); };
  plan.on_restart = [&](std::string_view m) { restarts.emplace_back(m); };
  auto read = [&](const std::string& text) {
    entries.clear();
    restarts.clear();
    auto r = vz::read_json_streamed(text, plan);
    EXPECT_TRUE(r) << text;
    return r ? *r : vz::StreamedJson{};
  };

  auto r = read(R"({"list": [1, "two", {"b": [3, {"c": null}], "a": 1.5}, [], true], "meta": {"x": [1]},
                    "other": {"big": [1, 2, 3]}})");
  EXPECT_TRUE(r.is_object);
  EXPECT_EQ(r.kept, nlohmann::json::parse(R"({"meta": {"x": [1]}})"));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[2].second, nlohmann::json::parse(R"({"a": 1.5, "b": [3, {"c": null}]})"));
  EXPECT_EQ(entries[3].second, nlohmann::json::array());
  EXPECT_EQ(entries[4].first, "list");
  EXPECT_EQ(restarts, std::vector<std::string>{"list"});

  // A member named twice holds its last value, as in the whole parse; a streamed member whose
  // value is no array is kept.
  r = read(R"({"meta": 1, "list": [1, 2], "meta": {"m": 2}, "list": 5})");
  EXPECT_EQ(r.kept, nlohmann::json::parse(R"({"meta": {"m": 2}, "list": 5})"));
  EXPECT_EQ(restarts.size(), 2u);
  r = read(R"({"list": {"k": 1}, "list": [7]})");
  EXPECT_EQ(r.kept, nlohmann::json::object());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, 7);

  // Nothing of a top-level value that is no object is kept or streamed.
  for (const char* text : {R"([{"list": [1]}, {"meta": 1}])", "\"list\"", "null"}) {
    r = read(text);
    EXPECT_FALSE(r.is_object);
    EXPECT_EQ(r.kept, nlohmann::json::object());
    EXPECT_TRUE(entries.empty());
  }
}

}  // namespace
