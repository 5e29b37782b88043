// The document model, the parser vocabulary and the text utilities.
#include "common/text.h"
#include "documents/model.h"
#include "documents/parser_types.h"
#include "documents/text_utils.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cmath>
#include <limits>

namespace vz::documents {
namespace {

// Pins down exact results of the document code by comparing return values, counters and JSON text
// with literals. The tests share no state and may run in any order. Several are tables, in which a
// local Case struct pairs an input with its expected result and a loop checks the rows, usually
// streaming the input so that a failure names its row. Expected strings are compared whole or
// searched for literally, so a change of wording, key order or number format shows up here.
TEST(DocumentModel, FileTypeAndFormatFromTheName) {
  struct Case {
    const char* path;
    const char* file_type;
    DocumentFormat format;
  };
  // Only the last extension counts, in lower case: archive.tar.gz gives "gz". The dot of .bashrc
  // and the one in dir.d start no extension, whereas "name." has one that is empty, so its type is
  // "" and not "unknown". The older office endings keep their own type but share the newer format:
  // sheet.XLS gives "xls" with Xlsx.
  const Case cases[] = {
      {"/data/report.PDF", "pdf", DocumentFormat::Pdf},
      {"archive.tar.gz", "gz", DocumentFormat::Unknown},
      {"/home/u/.bashrc", "unknown", DocumentFormat::Unknown},
      {"README", "unknown", DocumentFormat::Unknown},
      {"/a/b/..", "unknown", DocumentFormat::Unknown},
      {"name.", "", DocumentFormat::Unknown},
      {"notes.MarkDown", "markdown", DocumentFormat::Markdown},
      {"deck.pptx", "pptx", DocumentFormat::Pptx},
      {"book.epub", "epub", DocumentFormat::Epub},
      {"page.htm", "htm", DocumentFormat::Html},
      {"sheet.XLS", "xls", DocumentFormat::Xlsx},
      {"letter.doc", "doc", DocumentFormat::Docx},
      {"dir.d/plain", "unknown", DocumentFormat::Unknown},
      {"bad.\xff", "unknown", DocumentFormat::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_type_of(c.path), c.file_type) << c.path;
    EXPECT_EQ(document_format_from_extension(c.path), c.format) << c.path;
  }
  // An extension that is not valid UTF-8 comes back as present but empty, although file_type_of
  // reports "unknown" for the same path in the table above.
  EXPECT_EQ(file_extension("bad.\xff"), std::optional<std::string>(""));
  EXPECT_EQ(raw_file_extension("x.TXT"), std::optional<std::string_view>("TXT"));
}

TEST(DocumentModel, NewDocumentAndIdentifiers) {
  ParsedDocument d = ParsedDocument::create("/x/report.PDF", ParserType::PyMuPdf);
  EXPECT_EQ(d.file_type, "pdf");
  EXPECT_EQ(d.parser_type, ParserType::PyMuPdf);
  // A set optional converts to true even when it holds 0, so this checks that the duration is
  // absent, not that it is zero.
  EXPECT_FALSE(d.title || d.total_pages || d.processing_duration_ms);
  EXPECT_TRUE(d.elements.empty() && d.annotations.empty());
  const std::string id = d.id.to_string();
  // 32 hex digits and 4 hyphens. The assertion ends the test on a wrong length, before the fixed
  // positions below are read.
  ASSERT_EQ(id.size(), 36u);
  // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version digit. Index 19 opens the
  // fourth and holds the variant, whose top bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(Uuid::new_v4(), Uuid::new_v4());
  d.finish_timing();
  // Only presence is checked, because so short a run may well measure 0 ms.
  EXPECT_TRUE(d.processing_duration_ms.has_value());
}

TEST(DocumentModel, AddElementKeepsTheCounters) {
  ParsedDocument d = ParsedDocument::create("a.md", ParserType::Docling);
  // A null argument leaves its key out of the metadata altogether, so the Image element below
  // covers missing counts rather than null ones.
  auto element = [](ElementKind kind, Json words, Json chars) {
    DocumentElement e;
    e.kind = kind;
    if (!words.is_null()) e.metadata["word_count"] = words;
    if (!chars.is_null()) e.metadata["char_count"] = chars;
    return e;
  };
  d.add_element(element(ElementKind::Heading, 12, 60));
  d.add_element(element(ElementKind::Paragraph, -3, 7));
  d.add_element(element(ElementKind::Table, "9", 2.5));
  d.add_element(element(ElementKind::Image, nullptr, nullptr));
  d.add_element(element(ElementKind::Footnote, 1, nullptr));
  d.add_element(element(ElementKind::Code, 2, 3));
  // Built by the library's own helper, this is the second Heading. It raises the heading counter
  // but adds nothing to the totals checked below.
  d.add_element(heading_element("Title", 2, 0));
  EXPECT_EQ(d.heading_count, 2u);
  EXPECT_EQ(d.paragraph_count, 1u);
  EXPECT_EQ(d.table_count, 1u);
  EXPECT_EQ(d.image_count, 1u);
  EXPECT_EQ(d.footnote_count, 1u);
  // 12 + 1 + 2. The negative -3 and the string "9" are skipped, so a negative count cannot wrap
  // the unsigned total.
  EXPECT_EQ(d.total_word_count, 15u);
  // 60 + 7 + 3. The fractional 2.5 is skipped rather than rounded.
  EXPECT_EQ(d.total_char_count, 70u);
  EXPECT_EQ(d.elements.back().metadata.at("level"), 2);
  EXPECT_EQ(d.elements.back().kind, ElementKind::Heading);
}

TEST(DocumentModel, EntityTypeLabels) {
  EXPECT_EQ(EntityType::from_label("DATE_TIME").kind, EntityKind::DateTime);
  EXPECT_EQ(EntityType::from_label("PERSON").debug(), "Person");
  EXPECT_EQ(EntityType::from_label("EMAIL_ADDRESS").debug(), "EmailAddress");
  // Labels match by exact case. An unrecognised one becomes Custom, keeps its text as written and
  // does not count as PII, even when it spells "person".
  EntityType lower = EntityType::from_label("person");
  EXPECT_EQ(lower.kind, EntityKind::Custom);
  EXPECT_EQ(lower.label(), "person");
  EXPECT_FALSE(lower.is_pii());
  EXPECT_EQ(EntityType::from_label("").label(), "");
  EXPECT_EQ(EntityType::from_label("UNKNOWN").kind, EntityKind::Custom);
  EXPECT_EQ(EntityType::from_label("say \"hi\"").debug(), "Custom(\"say \\\"hi\\\"\")");
  // A Custom named like a fixed label writes that label but is not the fixed type.
  EntityType custom_person{EntityKind::Custom, "PERSON"};
  EXPECT_EQ(custom_person.label(), "PERSON");
  EXPECT_FALSE(custom_person == EntityType::from_label("PERSON"));
  for (const char* l : {"PERSON", "EMAIL_ADDRESS", "PHONE_NUMBER", "CREDIT_CARD", "SSN"}) {
    EXPECT_TRUE(EntityType::from_label(l).is_pii()) << l;
  }
  EXPECT_FALSE(EntityType::from_label("IP_ADDRESS").is_pii());
}

TEST(DocumentModel, EntityIdentifierHashesTextLabelAndOffsets) {
  ExtractedEntity a = ExtractedEntity::create("Alice", EntityType::from_label("PERSON"), 0, 5, 0.9f, "gliner");
  // The identifier's input is text, label, start and end joined by colons. Changing this layout
  // would change the identifiers of entities already extracted.
  const std::string key = "Alice:PERSON:0:5";
  char hex[32];
  // The hash is printed without zero padding, so identifiers can differ in length. At most 16
  // digits and the terminator fit in the buffer, and the cast matches the type that %llx requires.
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(XXH3_64bits(key.data(), key.size())));
  EXPECT_EQ(a.id, std::string("entity_") + hex);
  // Confidence and source stay out of the hash, so two extractors that report the same span and
  // type produce the same identifier. Moving the end from 5 to 6, as below, gives another one.
  ExtractedEntity b = ExtractedEntity::create("Alice", EntityType::from_label("PERSON"), 0, 5, 0.1f, "other");
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, ExtractedEntity::create("Alice", EntityType::from_label("PERSON"), 0, 6, 0.9f, "x").id);
  EXPECT_FALSE(a.description.has_value());
  EXPECT_TRUE(a.properties.empty());
}

TEST(DocumentModel, CollectionCountsAndJson) {
  EntityCollection empty;
  EXPECT_EQ(empty.to_json(), R"({"entities":[],"total_count":0,"pii_count":0,"source_counts":{}})");

  EntityCollection c;
  c.count_entity_source(ExtractedEntity::create("Bob", EntityType::from_label("PERSON"), 0, 3, 0.85f, "gliner"));
  // JSON has no NaN, so this confidence must be written as null. The entity also adds to
  // total_count but not to pii_count, which ends at 1 for Bob alone.
  c.count_entity_source(ExtractedEntity::create("10.0.0.1", EntityType::from_label("IP_ADDRESS"), 4, 12,
                                                std::numeric_limits<float>::quiet_NaN(), "gliner"));
  ExtractedEntity custom = ExtractedEntity::create("pollen \"x\"", EntityType::from_label("ALLERGY"), 1, 2, 1.0f, "spacy");
  custom.description = "é";
  custom.properties["score"] = 0.5;
  c.count_entity_source(std::move(custom));
  EXPECT_EQ(c.total_count, 3u);
  EXPECT_EQ(c.pii_count, 1u);
  EXPECT_EQ(c.source_counts, (std::map<std::string, std::uint64_t>{{"gliner", 2}, {"spacy", 1}}));

  Json parsed = Json::parse(c.to_json());
  EXPECT_EQ(parsed["entities"][0]["entity_type"], "PERSON");
  EXPECT_EQ(parsed["entities"][1]["confidence"], nullptr);
  // Fixed types are written as a plain string and custom ones as an object with the single key
  // CUSTOM, which keeps a custom "PERSON" distinct from the fixed type.
  EXPECT_EQ(parsed["entities"][2]["entity_type"], Json({{"CUSTOM", "ALLERGY"}}));
  EXPECT_EQ(parsed["entities"][2]["description"], "é");
  EXPECT_EQ(parsed["entities"][2]["properties"]["score"], 0.5);
  EXPECT_EQ(parsed["source_counts"], Json({{"gliner", 2}, {"spacy", 1}}));
  // The raw text is searched as well, because parsing hides member order and number spelling:
  // 0.85f widened to double would print as 0.8500000238418579.
  const std::string text = c.to_json();
  EXPECT_NE(text.find(R"("start":0,"end":3,"confidence":0.85,"source":"gliner","description":null,"properties":{}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("text":"pollen \"x\"")"), std::string::npos);
  EXPECT_NE(text.find(R"(],"total_count":3,"pii_count":1,"source_counts":{"gliner":2,"spacy":1}})"), std::string::npos);
  EXPECT_EQ(text.find(' '), text.find("pollen ") + 6);  // no white space besides the text's own
}

TEST(DocumentModel, ShortestFloatText) {
  EXPECT_EQ(shortest_float_text(0.85f), "0.85");
  EXPECT_EQ(shortest_float_text(0.9f), "0.9");
  EXPECT_EQ(shortest_float_text(0.7f), "0.7");
  EXPECT_EQ(shortest_float_text(1.0f), "1");
  EXPECT_EQ(shortest_float_text(2.0f), "2");
  // No exponent, and the text reads back as the same float.
  for (float f : {1e20f, 1.5e-7f, 3.4028235e38f, 0.1f}) {
    // Large and tiny values are spelled out in plain digits, 1e20f as a 1 and twenty zeros. The
    // list includes the largest finite float, and parsing the text must restore the exact value.
    const std::string t = shortest_float_text(f);
    EXPECT_EQ(t.find('e'), std::string::npos) << t;
    EXPECT_EQ(std::strtof(t.c_str(), nullptr), f) << t;
  }
}

TEST(ParserVocabulary, NamesAndErrorTexts) {
  const char* names[] = {"spacy_layout", "docling", "mineru", "spacy_core", "lang_extract", "pymupdf", "pdfplumber", "gliner"};
  const char* debug[] = {"SpacyLayout", "Docling", "MinerU", "SpacyCore", "LangExtract", "PyMuPdf", "PdfPlumber", "Gliner"};
  for (int i = 0; i < 8; ++i) {
    // The array index must equal the enumerator's value, so a new parser type needs its place in
    // kAllParserTypes, an entry in both name arrays and a higher loop bound.
    EXPECT_EQ(static_cast<int>(kAllParserTypes[i]), i);
    EXPECT_EQ(parser_type_name(kAllParserTypes[i]), names[i]);
    EXPECT_EQ(parser_type_debug(kAllParserTypes[i]), debug[i]);
  }
  struct Case {
    ParserError error;
    const char* text;
  };
  // execution_failed takes stderr before the exit code but prints them the other way round. With
  // empty stderr the message still ends in "stderr: ", trailing space included.
  const Case cases[] = {
      {ParserError::execution_failed("python", "", -1), "Parser execution failed: python - exit code: -1, stderr: "},
      {ParserError::timeout("python", 30), "Parser timeout: python exceeded 30 seconds"},
      {ParserError::unsupported_format("spacy_layout", "docx"), "Unsupported document format for parser spacy_layout: docx"},
      {ParserError::initialization_failed("mineru", "Timeout must be greater than 0"),
       "Parser initialization failed: mineru - Timeout must be greater than 0"},
      {ParserError::output_parsing("gliner", "Failed to parse JSON output: x"),
       "Output parsing failed: gliner - Failed to parse JSON output: x"},
      {ParserError::python_execution("Python script not found: /t/x.py"),
       "Python execution error: Python script not found: /t/x.py"},
      {ParserError{ParserError::Kind::Docling, "", "boom"}, "Docling parser error: boom"},
      {ParserError{ParserError::Kind::ResourceRequirements, "docling", "GPU"},
       "Resource requirements not met for parser docling: GPU"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(TextUtilities, DetectElementType) {
  JsonMap none;
  auto typed = [](const char* name) { return JsonMap{{"element_type", name}}; };
  struct Case {
    std::string text;
    JsonMap meta;
    ElementKind kind;
  };
  // A recognised element_type wins over the text and ignores case. An unknown name such as
  // "caption", or a value that is not a string, falls back to the text. There, code, list and
  // quote signs beat the short-heading guess: "\"A\"" is a Quote despite its length. A list marker
  // on a later, indented line is enough, and a closing colon makes no heading of 211 characters.
  const Case cases[] = {
      {"A long ordinary sentence that ends with a full stop.", typed("HeAdInG"), ElementKind::Heading},
      {"x", typed("List_Item"), ElementKind::ListItem},
      {"x", typed("blockquote"), ElementKind::Quote},
      {"x", typed("PRE"), ElementKind::Code},
      {"x", typed("figure"), ElementKind::Image},
      {"x", typed("note"), ElementKind::Footnote},
      {"x", typed("footer"), ElementKind::Footer},
      {"Short caption", typed("caption"), ElementKind::Heading},
      {"Data from the survey", none, ElementKind::Code},
      {"Import duties", none, ElementKind::Code},
      {"see ```x```", none, ElementKind::Code},
      {"- first item of a list that is long enough to be six words", none, ElementKind::ListItem},
      {"Intro line here with many more words\n  * item", none, ElementKind::ListItem},
      {"\xE2\x80\xA2 bullet", none, ElementKind::ListItem},
      {"'quoted text here'", none, ElementKind::Quote},
      {"'", none, ElementKind::Quote},
      {"\"A\"", none, ElementKind::Quote},
      {std::string(210, 'a') + ":", none, ElementKind::Paragraph},
      {"Results:", none, ElementKind::Heading},
      {"Introduction", none, ElementKind::Heading},
      {"The second chapter of six words long.", none, ElementKind::Heading},
      {"We went there and came back.", none, ElementKind::Paragraph},
      {"one two three four five six", none, ElementKind::Paragraph},
      {"", none, ElementKind::Heading},
      {"x", JsonMap{{"element_type", 3}}, ElementKind::Heading},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_element_type(c.text, c.meta), c.kind) << c.text;
}

TEST(TextUtilities, NormalizeText) {
  NormalizationOptions ws;
  ws.normalize_whitespace = true;
  struct Case {
    std::string in;
    NormalizationOptions opts;
    std::string out;
  };
  // Presets differ in reach: element() keeps inner indentation and double spaces, while identity()
  // also lowers case, collapses white space and drops fenced code. A carriage return becomes its
  // own line feed, so "\r\n" yields two. Underscores go only from the word that starts with a
  // slash. The last input is split into two literals because a hex escape would otherwise swallow
  // the "b".
  const Case cases[] = {
      {"a\r\nb", ws, "a\n\nb"},
      {"\xE2\x80\x9CHi\xE2\x80\x9D\xE2\x80\xA6", NormalizationOptions::element(), "\"Hi\"..."},
      {"\xEF\xAC\x81le\t name  ", NormalizationOptions::element(), "file  name"},
      {"  \n\nline one  \n\n  line two\t\n\n", NormalizationOptions::element(), "line one\n\n  line two"},
      {"Hello   World", NormalizationOptions::identity(), "hello world"},
      {"before ```code\nmore``` after", NormalizationOptions::identity(), "before after"},
      {"/a_b and a_b", NormalizationOptions::identity(), "ab and a_b"},
      {"caf\xC3\x83\xC2\xA9", NormalizationOptions::element(), "caf\xC3\xA9"},
      {"e\xCC\x81", NormalizationOptions::element(), "\xC3\xA9"},
      {"\xC3\x84RGER \xE1\xBA\x9E", NormalizationOptions::identity(), "\xC3\xA4rger \xC3\x9F"},
      {"x\xE2\x80\x94y \xC2\xA0", NormalizationOptions{}, "x-y"},
      {"bad\xff", NormalizationOptions{}, "bad\xEF\xBF\xBD"},
      {"a\xE3\x80\x80\xE3\x80\x80" "b", NormalizationOptions::identity(), "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in, c.opts), c.out) << c.in;
  // Text made only of white space, including the em space U+2003, ends up empty under the default
  // options and both presets.
  for (const auto& o : {NormalizationOptions{}, NormalizationOptions::element(), NormalizationOptions::identity()}) {
    EXPECT_EQ(normalize_text(" \t\n\xE2\x80\x83\r ", o), "");
  }
}

TEST(TextUtilities, UnicodeHelpers) {
  // Lowering depends on context: a capital sigma that ends a word becomes U+03C2, not U+03C3, so
  // characters cannot be lowered one at a time.
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(unicode_lower("ABC"), "abc");
  EXPECT_EQ(vz::trim("\xC2\xA0 x \xE2\x80\xA8"), "x");
  // The ideographic space U+3000 separates words as an ASCII space does, giving a, b and c, and
  // the outer spaces add no empty words.
  EXPECT_EQ(count_words("  a b\xE3\x80\x80" "c  "), 3u);
}

}  // namespace
}  // namespace vz::documents
