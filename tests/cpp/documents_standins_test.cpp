// The embedded Docling and GLiNER scripts run through their adapters, with the tests' stand-in
// packages (no model weights here) on the host's PYTHONPATH, which the runner passes on after
// the scripts directory.
#include "documents/parsers/factory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace vz::documents {
namespace {

// Both tests share one temporary directory and one environment, set up once before the first of
// them runs. The variables have to be in place before a parser starts its Python process, because
// a child process takes its environment from the parent at launch. Each test writes its input with
// file(), builds a parser with make() and checks the parsed result.
class StandIns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that outlives
    // the call, not a temporary path string.
    std::string templ = (fs::temp_directory_path() / "vz-standins-test-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    ::setenv("TMPDIR", root_.c_str(), 1);
    // The test binary sits in the build directory, beside the source tree's tests/.
    const fs::path standins = fs::canonical("/proc/self/exe").parent_path() / ".." / "tests" / "python" / "standins";
    ::setenv("PYTHONPATH",
             ((standins / "gliner").string() + ":" + (standins / "torch").string() + ":" + (standins / "docling").string())
                 .c_str(),
             1);
  }
  static void TearDownTestSuite() {
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static fs::path file(const std::string& name, const std::string& content) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path reaches a parser in another process.
    std::ofstream(root_ / name) << content;
    return root_ / name;
  }
  static std::unique_ptr<DocumentParser> make(ParserType type) {
    auto p = create_parser(type, OrchestratorConfig{});
    EXPECT_TRUE(p) << p.error().to_string();
    return std::move(*p);
  }
  static inline fs::path root_;
};

TEST_F(StandIns, Gliner) {
  auto gliner = make(ParserType::Gliner);
  EXPECT_TRUE(gliner->check_availability());
  EXPECT_EQ(*gliner->get_version(), "0.0.0+standin");
  auto d = gliner->parse_document(file("a.txt", "Alice met Bob in Paris.\n").string(), ParserConfig{});
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_EQ(d->elements.size(), 1u);
  EXPECT_EQ(d->elements[0].content, "Alice met Bob in Paris.");
  EXPECT_EQ(d->elements[0].metadata.at("entities").size(), 3u);
  ASSERT_EQ(d->annotations.size(), 1u);
  // The annotation is a fixed 18-character prefix followed by JSON, so the prefix is cut off
  // before parsing.
  Json coll = Json::parse(d->annotations[0].substr(std::string("entity_collection:").size()));
  EXPECT_EQ(coll["total_count"], 3);
  EXPECT_EQ(coll["pii_count"], 0);  // the runner's labels are lower case: Custom types
  EXPECT_EQ(coll["entities"][0]["entity_type"], Json({{"CUSTOM", "person"}}));
  // Offsets are half-open: "Alice" covers characters 0 to 4, so its end is 5.
  EXPECT_EQ(coll["entities"][0]["end"], 5);

  // A file of white space alone is a success with no elements, not an error.
  auto blank = gliner->parse_document(file("blank.txt", " \n\t\n").string(), ParserConfig{});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->elements.empty() && blank->annotations.empty());

  // The explicit length 12 (nine text bytes and three binary ones) keeps the final zero byte;
  // without it the string would stop at 11.
  auto pdf = gliner->parse_document(file("bin.pdf", std::string("%PDF-1.7\n\xff\xfe\x00", 12)).string(), ParserConfig{});
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().kind, ParserError::Kind::ExecutionFailed);
}

TEST_F(StandIns, Docling) {
  auto docling = make(ParserType::Docling);
  EXPECT_TRUE(docling->check_availability());
  auto d = docling->parse_document(file("notes.md", "# Title\n\nSome body text here.\n\n- an item\n").string(),
                                   ParserConfig{});
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->parser_type, ParserType::Docling);
  // The title is the file name without its extension, even though the document has a heading of
  // its own.
  EXPECT_EQ(d->title, "notes");
  bool heading = false, body = false;
  for (const auto& e : d->elements) {
    // The flags gather over all elements, so the test accepts extra elements and any order.
    heading |= e.kind == ElementKind::Heading && e.content == "Title";
    body |= e.content == "Some body text here.";
  }
  EXPECT_TRUE(heading && body);
  auto missing = docling->parse_document((root_ / "missing.pdf").string(), ParserConfig{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().exit_code, 1);
}

}  // namespace
}  // namespace vz::documents
