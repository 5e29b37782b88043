// The document tree: hierarchy, identifiers, tables, list numbering, entities, title, statistics,
// full texts, checks and the JSON form.
#include "documents/document_tree.h"

#include <gtest/gtest.h>

namespace vz::documents {
namespace {

// The identifier of a node whose normalised content is empty. It is a literal, not a call to
// xxh3_hex, so a change of the hash itself makes a test fail.
constexpr const char* kEmptyId = "2d06800538d394c2";

DocumentElement el(ElementKind kind, std::string content, JsonMap metadata = {}) {
  DocumentElement e;
  e.kind = kind;
  e.content = std::move(content);
  e.metadata = std::move(metadata);
  return e;
}

// The level is a Json value, not an int, so that tests can pass fractions, texts and null as a
// parser's metadata might hold them.
DocumentElement heading(std::string content, Json level) {
  return el(ElementKind::Heading, std::move(content), JsonMap{{"level", std::move(level)}});
}

// Leaves the title to the formatter's fallback: with the default path the tree's content becomes
// "abc.pdf" and its file type "pdf".
ParsedDocument doc(std::vector<DocumentElement> elements, std::string path = "/w/abc.pdf") {
  ParsedDocument d = ParsedDocument::create(std::move(path), ParserType::PyMuPdf);
  for (auto& e : elements) d.add_element(std::move(e));
  return d;
}

// The fixed identifier "abc123" is valid hex, so a tree built here passes the document identifier
// check unless a test changes it.
DocumentTree tree_of(std::vector<DocumentElement> elements, bool with = false, bool without = false) {
  return format_document_tree(doc(std::move(elements)), "abc123", with, without);
}

// A heading closes each open section whose level is equal or deeper, then opens its own under what
// remains. "Three" (2) closes "Two" (2) and lands beside it under "One"; "Four" (1) closes "Three"
// and "One" and returns to the root. "Intro" comes before any heading, so it hangs directly on the
// root.
TEST(DocumentTree, SectionsNestByLevel) {
  auto t = tree_of({el(ElementKind::Paragraph, "Intro"), heading("One", 1), el(ElementKind::Paragraph, "p1"),
                    heading("Two", 2), el(ElementKind::Paragraph, "p2"), heading("Three", 2),
                    el(ElementKind::Paragraph, "p3"), heading("Four", 1), el(ElementKind::Paragraph, "p4")});
  ASSERT_EQ(t.children.size(), 3u);
  EXPECT_EQ(t.children[0].kind, TreeNode::Kind::Paragraph);
  EXPECT_EQ(t.children[0].content, "intro");
  const TreeNode& one = t.children[1];
  EXPECT_EQ(one.content, "one");
  ASSERT_EQ(one.children.size(), 3u);
  EXPECT_EQ(one.children[0].content, "p1");
  EXPECT_EQ(one.children[1].content, "two");
  EXPECT_EQ(one.children[1].children.size(), 1u);
  EXPECT_EQ(one.children[2].content, "three");
  EXPECT_EQ(t.children[2].content, "four");
  EXPECT_EQ(t.children[2].children.size(), 1u);
  EXPECT_EQ(t.statistics.section_count, 4u);
  EXPECT_EQ(t.statistics.content_count, 5u);
  // Headings count as words too: four one-word headings and five one-word paragraphs give 9.
  EXPECT_EQ(t.statistics.total_word_count, 9u);
}

TEST(DocumentTree, HeadingLevels) {
  // A fraction, a text or a number past the signed range reads as level 1; -1 is below 1.
  for (Json level : {Json(2.0), Json("2"), Json(std::uint64_t{1} << 63), Json(nullptr)}) {
    auto t = tree_of({heading("A", 1), heading("B", level)});
    // Read as level 1, "B" closes "A" and becomes its sibling; read as level 2 it would be nested
    // and the root would have one child.
    ASSERT_EQ(t.children.size(), 2u) << level.dump();
    EXPECT_EQ(t.children[1].level, 1);
  }
  // The negative level is kept as it is, not raised to 1. It still closes "A", and "x" goes under
  // "B", which leaves two children at the root.
  auto t = tree_of({heading("A", 1), heading("B", -1), el(ElementKind::Paragraph, "x")});
  ASSERT_EQ(t.children.size(), 2u);
  EXPECT_EQ(t.children[1].level, -1);
  // 2^32 + 3 truncates to 3.
  auto big = tree_of({heading("A", (std::int64_t{1} << 32) + 3)});
  EXPECT_EQ(big.children[0].level, 3);
}

TEST(DocumentTree, IdentifiersComeFromNormalisedText) {
  // Normalising lower-cases the text and collapses runs of white space, and the identifier hashes
  // only the result. The node's kind plays no part, so the paragraph and the quote share one
  // identifier: identifiers are not unique within a tree.
  auto t = tree_of({el(ElementKind::Paragraph, ""), el(ElementKind::Paragraph, "Hello   World"),
                    el(ElementKind::Quote, "hello world"), el(ElementKind::Code, "```\nx = 1\n```", {{"language", ""}}),
                    el(ElementKind::Image, "Fig 1"), el(ElementKind::Footer, "foot")});
  EXPECT_EQ(t.children[0].id, kEmptyId);
  EXPECT_EQ(t.children[1].id, t.children[2].id);
  EXPECT_EQ(t.children[1].content, "hello world");
  EXPECT_EQ(t.children[3].kind, TreeNode::Kind::Code);
  // A fenced block normalises to nothing, code included, so the node has the identifier of empty
  // text. Its language is still present as an empty string, which differs from having none.
  EXPECT_EQ(t.children[3].content, "");
  EXPECT_EQ(t.children[3].id, kEmptyId);
  EXPECT_EQ(t.children[3].language, std::optional<std::string>(""));
  EXPECT_EQ(t.children[4].kind, TreeNode::Kind::Figure);
  // A footer has no node kind of its own here and comes out as a paragraph.
  EXPECT_EQ(t.children[5].kind, TreeNode::Kind::Paragraph);
  EXPECT_EQ(t.children[1].id, xxh3_hex("hello world"));
}

TEST(DocumentTree, ListItemsAreNumberedPerRun) {
  auto li = [](const char* s) { return el(ElementKind::ListItem, s); };
  // The presence of the table_part key drops a list item, even when its value is false. The
  // dropped item neither uses a number nor ends the run, so "c" gets 2 after "b" with 1. The
  // paragraph does end it, and "d" starts again at 0.
  auto t = tree_of({li("a"), li("b"), el(ElementKind::ListItem, "cell", {{"table_part", false}}), li("c"),
                    el(ElementKind::Paragraph, "p"), li("d")});
  ASSERT_EQ(t.children.size(), 5u);
  EXPECT_EQ(t.children[0].seq, 0u);
  EXPECT_EQ(t.children[1].seq, 1u);
  EXPECT_EQ(t.children[2].content, "c");
  EXPECT_EQ(t.children[2].seq, 2u);
  EXPECT_EQ(t.children[4].seq, 0u);
}

TEST(DocumentTree, Tables) {
  // Non-empty "data" takes the place of the element's content. It is normalised cell by cell, so
  // tabs and line breaks survive while the padding, the carriage returns and the last line break
  // go. Empty "data" falls back to the content, as the second table shows. A row or column count
  // that is negative or fractional is left unset, not rounded or clamped.
  auto t = tree_of({el(ElementKind::Table, "ignored", {{"data", " Name \t AGE\r\nBob\t 42 \r\n"}, {"rows", 2}, {"columns", -1}}),
                    el(ElementKind::Table, "A\tB", {{"data", ""}, {"rows", 2.5}, {"columns", 3}})});
  EXPECT_EQ(t.children[0].content, "name\tage\nbob\t42");
  EXPECT_EQ(t.children[0].id, xxh3_hex("name\tage\nbob\t42"));
  EXPECT_EQ(t.children[0].rows, std::optional<std::uint64_t>(2));
  EXPECT_FALSE(t.children[0].columns);
  EXPECT_EQ(t.children[1].content, "a\tb");
  EXPECT_FALSE(t.children[1].rows);
  EXPECT_EQ(t.children[1].columns, std::optional<std::uint64_t>(3));
}

TEST(DocumentTree, NamedEntitiesMergeAcrossElements) {
  // Entities merge on normalised text together with label, so the first two entries stay apart
  // although their texts match. The entry with a numeric text and the bare string are skipped
  // without failing the document.
  Json e1 = Json::array({{{"text", "Acme  Corp"}, {"label", "ORG"}}, {{"text", "acme corp"}, {"label", "PRODUCT"}},
                         {{"text", 5}, {"label", "ORG"}}, "junk"});
  Json e2 = Json::array({{{"text", "ACME corp"}, {"label", "ORG"}}});
  // The table sits inside the "Head" section and the first paragraph outside it, yet both mentions
  // reach the same entity: merging covers the whole document. An "entities" value that is not a
  // list is ignored.
  auto t = tree_of({el(ElementKind::Paragraph, "First", {{"entities", e1}}), heading("Head", 1),
                    el(ElementKind::Table, "T", {{"entities", e2}, {"data", "x\ty"}}),
                    el(ElementKind::Paragraph, "x", {{"entities", "not a list"}})});
  ASSERT_EQ(t.named_entities.size(), 2u);
  const NamedEntity& org = t.named_entities[0];
  EXPECT_EQ(org.text, "acme corp");
  EXPECT_EQ(org.label, "ORG");
  EXPECT_EQ(org.id, xxh3_hex("acme corp:ORG"));
  // The table element's content identifier hashes its content, not the table text.
  EXPECT_EQ(org.content_entity_ids, (std::vector<std::string>{xxh3_hex("first"), xxh3_hex("t")}));
  EXPECT_EQ(t.named_entities[1].label, "PRODUCT");
  EXPECT_TRUE(validate_document_tree(t).empty());
}

// An explicit title wins over the file name, and a path without a usable file name gives
// "untitled". Each result is normalised like other text.
TEST(DocumentTree, TitleFallbacks) {
  ParsedDocument d = doc({}, "/work/ABCDEF.PDF");
  EXPECT_EQ(format_document_tree(d, "ab", false, false).content, "abcdef.pdf");
  d.file_path = "/a/b/..";
  EXPECT_EQ(format_document_tree(d, "ab", false, false).content, "untitled");
  d.title = "  My   Title ";
  EXPECT_EQ(format_document_tree(d, "ab", false, false).content, "my title");
  // A title that is set but empty does not fall back to the file name. It stays empty, and the
  // checks report it.
  d.title = "";
  auto failures = validate_document_tree(format_document_tree(d, "ab", false, false));
  EXPECT_EQ(failures, std::vector<std::string>{"Document content (title) is empty"});
}

// Each text has one line per node, closed by a line break; the variant without titles leaves out
// the headings. A document without elements has no full text even when both are asked for, so
// callers must test for a value.
TEST(DocumentTree, FullTexts) {
  std::vector<DocumentElement> els = {heading("Title", 1), el(ElementKind::Paragraph, "Body text")};
  auto t = tree_of(els, true, true);
  EXPECT_EQ(t.full_text_with_titles, std::optional<std::string>("title\nbody text\n"));
  EXPECT_EQ(t.full_text_without_titles, std::optional<std::string>("body text\n"));
  auto off = tree_of(els, false, false);
  EXPECT_FALSE(off.full_text_with_titles || off.full_text_without_titles);
  auto empty = tree_of({}, true, true);
  EXPECT_FALSE(empty.full_text_with_titles || empty.full_text_without_titles);
}

// Failures come in a fixed order: the document's own fields, then the nodes with a parent before
// its children, then the entities by index. A field reported as empty is not also reported as
// invalid hex.
TEST(DocumentTree, ChecksReportEveryFailureInOrder) {
  DocumentTree t = tree_of({el(ElementKind::Paragraph, "p")});
  // The message quotes only the first 20 characters of a bad identifier.
  t.id = "xyz-not-hex-and-longer-than-twenty";
  t.schema_version = "3.0";
  t.content = "";
  TreeNode bad_section;
  bad_section.kind = TreeNode::Kind::Section;
  bad_section.id = "";
  // The excerpt is limited to 40 bytes. Here the 40th is the first half of a two-byte character,
  // so the excerpt steps back to 39 and the message stays valid UTF-8.
  bad_section.content = std::string(39, 'a') + "\xC3\xA9" + "tail";  // the cut falls inside é
  TreeNode child;
  child.id = "12g4";
  bad_section.children.push_back(child);
  t.children.push_back(bad_section);
  // One entity can fail several checks at once: this one gives three messages, the next only one
  // for its identifier.
  t.named_entities.push_back({"", "", "", {}});
  t.named_entities.push_back({"zz", "x", "L", {}});
  auto f = validate_document_tree(t);
  std::vector<std::string> expected = {
      "Document ID is not valid hex: xyz-not-hex-and-long",
      "Document content (title) is empty",
      "Expected schema_version '4.0', got '3.0'",
      "Tree node has empty ID (content: '" + std::string(39, 'a') + "')",
      "Tree node ID is not valid hex: 12g4",
      "Named entity [0] has empty ID",
      "Named entity [0] has empty text",
      "Named entity [0] has empty label",
      "Named entity [1] ID is not valid hex: zz",
  };
  EXPECT_EQ(f, expected);
  t.id = "";
  EXPECT_EQ(validate_document_tree(t)[0], "Document ID is empty");
}

// The formatter does not drop an entity whose text normalises to nothing; the checks catch it. Its
// identifier still hashes the text and label, so the empty text is the only failure.
TEST(DocumentTree, WhiteSpaceEntityTextFailsTheChecks) {
  Json ents = Json::array({{{"text", "   "}, {"label", "ORG"}}});
  auto t = tree_of({el(ElementKind::Paragraph, "p", {{"entities", ents}})});
  EXPECT_EQ(validate_document_tree(t), std::vector<std::string>{"Named entity [0] has empty text"});
}

TEST(DocumentTreeJson, KeysAndEncodings) {
  ParsedDocument d = doc({heading("H", 2), el(ElementKind::Table, "a\tb", {{"rows", 1}}), el(ElementKind::ListItem, "i"),
                          el(ElementKind::Paragraph, "p")});
  // An unset duration leaves its key out of the JSON, whereas an unset page count is written as
  // null.
  d.processing_duration_ms.reset();
  DocumentTree t = format_document_tree(d, "ab12", true, false);
  Json j = serialize_document_tree(t);
  auto compact = encode_json_compact(j);
  ASSERT_TRUE(compact);
  const std::string h = xxh3_hex("h");
  // Keys are sorted, which makes the output stable enough to compare as one string. Optional node
  // fields such as "rows", "seq" and "level" appear only where they are set, and a section node is
  // written with the type "title". The word count of 5 is h, a, b, i and p.
  const std::string expected =
      R"({"children":[{"children":[{"content":"a\tb","id":")" + xxh3_hex("a\tb") +
      R"(","rows":1,"type":"table"},{"content":"i","id":")" + xxh3_hex("i") +
      R"(","seq":0,"type":"list_item"},{"content":"p","id":")" + xxh3_hex("p") +
      R"(","type":"paragraph"}],"content":"h","id":")" + h +
      R"(","level":2,"type":"title"}],"content":"abc.pdf","full_text_with_titles":"h\na\tb\ni\np\n","id":"ab12",)"
      R"("metadata":{"file_type":"pdf","parser_used":"pymupdf","total_pages":null},"named_entities":[],)"
      R"("schema_version":"4.0","statistics":{"content_count":3,"section_count":1,"total_word_count":5},"type":"document"})";
  EXPECT_EQ(*compact, expected);

  EXPECT_EQ(serialize_document_metadata(t.metadata).dump(), R"({"file_type":"pdf","parser_used":"pymupdf","total_pages":null})");
  t.metadata.total_pages = 3;
  t.metadata.processing_duration_ms = 17;
  EXPECT_EQ(serialize_document_metadata(t.metadata).dump(),
            R"({"file_type":"pdf","parser_used":"pymupdf","processing_duration_ms":17,"total_pages":3})");

  // Empty lists are still written as [], while the full texts that were not asked for have no key
  // at all.
  DocumentTree empty = format_document_tree(doc({}), "ab", false, false);
  auto pretty = encode_json_pretty(serialize_document_tree(empty));
  ASSERT_TRUE(pretty);
  EXPECT_NE(pretty->find("  \"children\": [],\n"), std::string::npos) << *pretty;
  EXPECT_NE(pretty->find("\"named_entities\": [],"), std::string::npos);
  EXPECT_EQ(pretty->front(), '{');
  EXPECT_EQ(pretty->find("full_text"), std::string::npos);

  // Text that is not UTF-8 cannot be encoded: an error, not a crash.
  EXPECT_FALSE(encode_json_compact(Json("\xff")));
}

}  // namespace
}  // namespace vz::documents
