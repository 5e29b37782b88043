// The parser adapters: command lines, the common operations, the runner-output conversions, the
// factory, and parses through scripts placed in the scripts directory (stand-ins and, where the
// packages are installed, the embedded runners themselves).
#include "config_log_capture.h"
#include "common/json.h"
#include "documents/parsers/adapters.h"
#include "documents/parsers/factory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace fs = std::filesystem;

namespace vz::documents {
namespace {

using Strings = std::vector<std::string>;
using vz::config::testing::LogCapture;

// Binary mode writes the bytes as given, and truncation lets a test replace a script it placed
// earlier. The stream closes when the function returns, so a child started afterwards reads the
// whole content.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The binary's scripts directory lives under a temporary directory of its own.
class Env : public ::testing::Environment {
 public:
  // mkdtemp replaces the six X characters inside templ itself, which is why the path is first
  // turned into a mutable string. TMPDIR is set after that, so temporary paths asked for later,
  // here or in a child process, fall under root.
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "vz-adapters-test-XXXXXX").string();
    root = ::mkdtemp(templ.data());
    ::setenv("TMPDIR", root.c_str(), 1);
  }
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Empty until SetUp has run, so it can be used inside test bodies but not in the initialiser of
  // another global.
  static inline fs::path root;
};
// The pointer exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the Env object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Builds a new executor on each call because the adapters take theirs by value. EXPECT_TRUE is
// used here and in the next two helpers because the ASSERT macros need a function returning void.
PythonExecutor executor() {
  auto e = PythonExecutor::create(PythonConfig{});
  EXPECT_TRUE(e);
  return std::move(*e);
}

// Asks for the directory on each call rather than keeping it in a global, since the answer is
// wanted after Env has set TMPDIR.
fs::path scripts_dir() {
  auto dir = scripts_directory();
  EXPECT_TRUE(dir) << dir.error().to_string();
  return *dir;
}

// Goes through the factory, unlike the command-line tests, which construct the adapter classes
// directly to reach arguments().
std::unique_ptr<DocumentParser> make(ParserType type, const OrchestratorConfig& cfg = OrchestratorConfig{}) {
  auto p = create_parser(type, cfg);
  EXPECT_TRUE(p) << p.error().to_string();
  return std::move(*p);
}

// The lists are compared whole, so order counts as well as content: the document path comes first,
// then the options, and a boolean setting shows up as a bare flag.
TEST(Adapters, DefaultCommandLines) {
  const OrchestratorConfig cfg;
  EXPECT_EQ(SpacyLayoutParser(cfg.spacy_layout, executor()).arguments("/d/a.txt"),
            (Strings{"/d/a.txt", "--model", "en_core_web_sm", "--output-format", "json", "--pos-tagging",
                     "--lemmatization", "--ner", "--dependency-parsing", "--sentence-segmentation", "--bounding-boxes"}));
  // No device name follows --gpu here because the default configuration leaves the device unset;
  // CommandLineVariants covers the case where it is set.
  EXPECT_EQ(DoclingParser(cfg.docling, cfg.nlp, cfg.image_hash, executor()).arguments("/d/a.pdf"),
            (Strings{"/d/a.pdf", "--language", "en", "--ocr-engine", "easyocr", "--gpu", "--extract-tables",
                     "--extract-images"}));
  EXPECT_EQ(MinerUParser(cfg.mineru, executor()).arguments("a.pdf"),
            (Strings{"a.pdf", "--output-format", "json", "--ocr-quality", "medium", "--extract-images",
                     "--extract-tables", "--layout-analysis"}));
  EXPECT_EQ(SpacyCoreParser(cfg.spacy_core, executor()).arguments("a.txt"),
            (Strings{"a.txt", "--model", "en_core_web_sm", "--batch-size", "1000", "--max-length", "1000000"}));
  // Languages travel as one comma-joined argument, whereas the GLiNER labels further down travel
  // as one argument holding a compact JSON array.
  EXPECT_EQ(LangExtractParser(cfg.lang_extract, executor()).arguments("a.txt"),
            (Strings{"a.txt", "--threshold", "0.9", "--languages", "en,es,fr,de,it"}));
  EXPECT_EQ(PyMuPdfParser(executor()).arguments("a.pdf"), (Strings{"a.pdf", "--language", "en", "--extract-tables"}));
  EXPECT_EQ(PdfPlumberParser(executor()).arguments("a.pdf"), (Strings{"a.pdf", "--language", "en", "--extract-tables"}));
  EXPECT_EQ(GlinerParser(cfg.gliner, executor()).arguments("a.txt"),
            (Strings{"a.txt", "--model", kDefaultGlinerModel, "--threshold", "0.5", "--labels",
                     R"(["person","organization","location","product","technology","date","money","percentage","event","law","language","nationality"])"}));
  // An invalid UTF-8 path is passed with U+FFFD in place of the bad byte.
  EXPECT_EQ(PyMuPdfParser(executor()).arguments("a\xff.pdf")[0], "a\xEF\xBF\xBD.pdf");
}

TEST(Adapters, CommandLineVariants) {
  OrchestratorConfig cfg;
  // With acceleration off, the device set on the next line must not appear in the command line
  // either; it comes back as the last argument once acceleration is on again.
  cfg.docling.gpu_acceleration = false;
  cfg.docling.device = "cuda";
  cfg.docling.table_extraction = cfg.docling.image_extraction = false;
  EXPECT_EQ(DoclingParser(cfg.docling, cfg.nlp, cfg.image_hash, executor()).arguments("a"),
            (Strings{"a", "--language", "en", "--ocr-engine", "easyocr"}));
  cfg.docling.gpu_acceleration = true;
  EXPECT_EQ(DoclingParser(cfg.docling, cfg.nlp, cfg.image_hash, executor()).arguments("a").back(), "cuda");

  cfg.mineru.extract_images = cfg.mineru.extract_tables = cfg.mineru.layout_analysis = false;
  // Five is what remains without the three flags: the path, --output-format json and --ocr-quality
  // medium.
  EXPECT_EQ(MinerUParser(cfg.mineru, executor()).arguments("a").size(), 5u);

  // Extremes are handed on without clamping. The largest value, 2^64 - 1, must print as
  // 18446744073709551615, which a signed conversion would turn into -1.
  cfg.spacy_core.batch_size = 0;
  cfg.spacy_core.max_length = UINT64_MAX;
  EXPECT_EQ(SpacyCoreParser(cfg.spacy_core, executor()).arguments("a"),
            (Strings{"a", "--model", "en_core_web_sm", "--batch-size", "0", "--max-length", "18446744073709551615"}));

  // An empty language list drops the option together with its value, and a whole threshold prints
  // without a decimal point: 2.0f becomes "2".
  cfg.lang_extract.supported_languages.clear();
  cfg.lang_extract.detection_threshold = 2.0f;
  EXPECT_EQ(LangExtractParser(cfg.lang_extract, executor()).arguments("a"), (Strings{"a", "--threshold", "2"}));

  // An empty pipeline that is set differs from one that is not set: here the option is passed with
  // an empty value, while the default command line has no --pipeline at all.
  cfg.spacy_layout.pipeline = Strings{};
  cfg.spacy_layout.ner = false;
  auto layout = SpacyLayoutParser(cfg.spacy_layout, executor()).arguments("a");
  EXPECT_EQ(std::count(layout.begin(), layout.end(), "--ner"), 0);
  EXPECT_EQ(Strings(layout.end() - 2, layout.end()), (Strings{"--pipeline", ""}));

  // The quotes inside the first label check that the array is real JSON text: say "hi" has to
  // arrive with its inner quotes escaped.
  cfg.gliner.labels = {"say \"hi\"", "org"};
  cfg.gliner.ontology_path = "/o.jsonld";
  // 0.35f is not exactly 0.35, so printing it after widening to double would give a long tail of
  // digits. The expected text is the short form.
  cfg.gliner.threshold = 0.35f;
  EXPECT_EQ(GlinerParser(cfg.gliner, executor()).arguments("a"),
            (Strings{"a", "--model", kDefaultGlinerModel, "--threshold", "0.35", "--labels", R"(["say \"hi\"","org"])",
                     "--ontology-path", "/o.jsonld"}));
  // Seven arguments are left: the path plus three option pairs for model, threshold and ontology
  // path. An empty label list leaves out --labels altogether.
  cfg.gliner.labels.clear();
  EXPECT_EQ(GlinerParser(cfg.gliner, executor()).arguments("a").size(), 7u);

  NlpConfig nlp;
  // Turning this off removes the switch for that step but not its threshold, which is still passed
  // as 0.7.
  nlp.enable_presidio = false;
  EXPECT_EQ(DoclingParser(cfg.docling, nlp, cfg.image_hash, executor()).nlp_arguments("/t/in.json"),
            (Strings{"--input", "/t/in.json", "--spacy-model", "en_core_web_sm", "--presidio-threshold", "0.7",
                     "--enable-spacy", "--entity-fusion"}));
}

// Runs one set of checks over the eight parser types. The three arrays are indexed in the order of
// kAllParserTypes, so a change to that order has to be made in them as well.
TEST(Adapters, CommonOperations) {
  const fs::path empty = Env::root / "empty.pdf";
  const fs::path big = Env::root / "big.pdf";
  write_file(empty, "");
  write_file(big, "");
  // Extends the file to 3 MiB, 3145728 bytes, without writing content; the estimates depend on the
  // size alone, so zero bytes will do.
  fs::resize_file(big, 3 << 20);
  // Estimates for an empty file, which show the minimum number of seconds of each parser.
  const std::uint64_t floors[] = {5, 10, 30, 2, 1, 5, 5, 5};
  // At 3 MiB only the seventh parser has left its minimum, going from 5 to 6 seconds; the other
  // seven still answer with it.
  const std::uint64_t three_mib[] = {5, 10, 30, 2, 1, 5, 6, 5};
  const bool md[] = {false, true, false, false, false, true, true, true};
  for (size_t i = 0; i < 8; ++i) {
    auto p = make(kAllParserTypes[i]);
    // Adds the parser's name to a failure message, since the checks below share their lines
    // between eight parsers.
    SCOPED_TRACE(std::string(p->name()));
    EXPECT_EQ(p->parser_type(), kAllParserTypes[i]);
    EXPECT_EQ(p->name(), parser_type_name(kAllParserTypes[i]));
    EXPECT_EQ(*p->estimate_processing_time(empty.string()), floors[i]);
    EXPECT_EQ(*p->estimate_processing_time(big.string()), three_mib[i]);
    // A file whose size cannot be read is an error, not a minimum estimate. No process has run, so
    // the exit code in the message is -1; os error 2 is ENOENT.
    auto missing = p->estimate_processing_time((Env::root / "missing.pdf").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              fmt::format("Parser execution failed: {} - exit code: -1, stderr: Failed to read file metadata: No such "
                          "file or directory (os error 2)",
                          p->name()));
    EXPECT_EQ(p->supports_format("notes.md"), md[i]);
    // A name that merely starts with a dot has no extension, as std::filesystem also sees it, so
    // ".pdf" is refused like "README".
    EXPECT_FALSE(p->supports_format(".pdf"));
    EXPECT_FALSE(p->supports_format("README"));
    // Holds for the default configuration, in which Docling has acceleration switched on.
    EXPECT_EQ(p->uses_gpu(), kAllParserTypes[i] == ParserType::Docling);
    // Zero is the rejected value and one second the smallest accepted, so the pair fixes the
    // boundary. The message carries the name of the parser that was asked.
    ParserConfig zero;
    zero.timeout_seconds = 0;
    auto v = p->validate_config(zero);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(),
              fmt::format("Parser initialization failed: {} - Timeout must be greater than 0", p->name()));
    ParserConfig one;
    one.timeout_seconds = 1;
    EXPECT_TRUE(p->validate_config(one));
  }
  // Extensions are matched without regard to case.
  EXPECT_TRUE(make(ParserType::SpacyLayout)->supports_format("A.TXT"));
  EXPECT_TRUE(make(ParserType::PyMuPdf)->supports_format("Report.PDF"));

  // Estimates with other factors.
  fs::resize_file(big, 4194305);
  // One byte over 4 MiB. The answer fits ten seconds per MiB, rounded up after multiplying:
  // 40.00001 becomes 41, where rounding the size up to 5 MiB first would give 50.
  EXPECT_EQ(*make(ParserType::MinerU)->estimate_processing_time(big.string()), 41u);
  fs::resize_file(big, 20u << 20);
  OrchestratorConfig cpu;
  // Without acceleration, 20 MiB come to 40 seconds, which fits two seconds per MiB and lies well
  // above the minimum of 10.
  cpu.docling.gpu_acceleration = false;
  EXPECT_EQ(*make(ParserType::Docling, cpu)->estimate_processing_time(big.string()), 40u);
  EXPECT_EQ(*make(ParserType::LangExtract)->estimate_processing_time(big.string()), 1u);
  // Exactly 20 MiB still gives 1 second and a single byte more gives 2, so the estimate rounds up
  // and not to the nearest second.
  fs::resize_file(big, (20u << 20) + 1);
  EXPECT_EQ(*make(ParserType::LangExtract)->estimate_processing_time(big.string()), 2u);
  // Shifts bind tighter than the bitwise or, so this is 11 MiB plus half a MiB, 12058624 bytes.
  // The expected 12 is 11.5 rounded up.
  fs::resize_file(big, 11u << 20 | 1u << 19);
  EXPECT_EQ(*make(ParserType::Gliner)->estimate_processing_time(big.string()), 12u);
}

// Checks the options each adapter declares, then how validate_config uses the allowed values of
// one of them.
TEST(Adapters, SchemasAndModelCheck) {
  EXPECT_TRUE(make(ParserType::PyMuPdf)->config_schema().empty());
  EXPECT_TRUE(make(ParserType::PdfPlumber)->config_schema().empty());
  auto gliner = make(ParserType::Gliner)->config_schema();
  ASSERT_EQ(gliner.size(), 4u);
  EXPECT_EQ(gliner[3].value_type.kind, ConfigValueKind::Path);
  auto docling = make(ParserType::Docling)->config_schema();
  ASSERT_EQ(docling.size(), 2u);
  EXPECT_EQ(docling[1].value_type.choices, (Strings{"cpu", "cuda", "mps"}));
  // The device has choices but no default, in line with a default command line that names no
  // device.
  EXPECT_FALSE(docling[1].default_value);
  auto layout = make(ParserType::SpacyLayout);
  EXPECT_EQ(layout->config_schema()[0].allowed_values->size(), 6u);
  EXPECT_TRUE(layout->config_schema()[0].required);
  EXPECT_EQ(make(ParserType::LangExtract)->config_schema()[1].default_value, "en,es,fr,de");

  ParserConfig c;
  c.options["model"] = "de_core_news_sm";
  EXPECT_TRUE(layout->validate_config(c));
  // The model name is compared with regard to case, so the upper-case form of the default model is
  // refused and quoted back as it was given.
  c.options["model"] = "EN_CORE_WEB_SM";
  EXPECT_EQ(layout->validate_config(c).error().to_string(),
            "Parser initialization failed: spacy_layout - Invalid model: EN_CORE_WEB_SM");
}

// Fixes the rules for turning a runner's JSON into a document: members of an unexpected type are
// ignored or replaced by a default, and do not make the conversion fail.
TEST(Conversion, CommonRunnerOutput) {
  // JSON that is valid but not an object gives an empty document, with the duration still filled
  // in.
  for (const char* text : {"[1,2]", "7", "null"}) {
    auto d = convert_runner_output(Json::parse(text), "a.pdf", ParserType::PyMuPdf);
    EXPECT_TRUE(d.elements.empty() && !d.title && !d.total_pages);
    EXPECT_TRUE(d.processing_duration_ms);
  }
  // Elements that are not objects keep their place: each becomes an empty paragraph with the order
  // of its position in the list.
  auto strings = convert_runner_output(Json::parse(R"({"elements":["a","b","c"]})"), "a.pdf", ParserType::PyMuPdf);
  ASSERT_EQ(strings.elements.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(strings.elements[i].content, "");
    EXPECT_EQ(strings.elements[i].order, i);
    EXPECT_EQ(strings.elements[i].metadata, (JsonMap{{"element_type", "paragraph"}}));
  }

  auto d = convert_runner_output(Json::parse(R"({
    "metadata": {"title": "", "total_pages": 3},
    "elements": [
      {"type": "table", "text": "a\tb", "rows": 2, "columns": -1, "data": "a\tb", "page": 2, "order": 99},
      {"type": "paragraph", "text": "  Body\u2019s text.  ", "rows": 2, "level": 3, "page": 1.0},
      {"type": "section", "text": "Intro", "level": 2},
      {"text": 5}
    ],
    "sections": [{"title": " Intro ", "level": 2.0, "page": 1}, {"title": "Deep", "level": -2}, 3,
                 {"title": "Big", "level": 18446744073709551615}]
  })"), "/x/doc.pdf", ParserType::PdfPlumber);
  // An empty title stays a present, empty string; it is not turned into an absent one.
  EXPECT_EQ(d.title, "");
  EXPECT_EQ(d.total_pages, 3u);
  EXPECT_EQ(d.file_type, "pdf");
  // Four elements followed by four sections. The bare 3 in the section list counts as a section
  // too.
  ASSERT_EQ(d.elements.size(), 8u);
  const auto& table = d.elements[0];
  EXPECT_EQ(table.kind, ElementKind::Table);
  // The order is the position in the list; the 99 given by the runner is ignored.
  EXPECT_EQ(table.order, 0u);
  EXPECT_EQ(table.page, 2u);
  // A negative column count is left out of the metadata, while the valid row count and the data
  // stay.
  EXPECT_EQ(table.metadata, (JsonMap{{"element_type", "table"}, {"rows", 2}, {"data", "a\tb"}}));
  const auto& para = d.elements[1];
  // The text is trimmed at both ends and the typographic apostrophe U+2019 becomes a plain one.
  EXPECT_EQ(para.content, "Body's text.");
  // A page must be an integer in the JSON, so 1.0 does not count as page 1.
  EXPECT_FALSE(para.page);
  // The single entry is element_type: rows and level are given for this element but are not taken
  // over for a paragraph.
  EXPECT_EQ(para.metadata.size(), 1u);
  EXPECT_EQ(d.elements[2].metadata.at("level"), 2);
  EXPECT_EQ(d.elements[3].kind, ElementKind::Paragraph);  // no type: "paragraph"
  // Sections follow, their orders restarting at 0, titles unchanged.
  EXPECT_EQ(d.elements[4].content, " Intro ");
  EXPECT_EQ(d.elements[4].order, 0u);
  // The level was given as 2.0, which is not a JSON integer, so the default of 1 applies, just as
  // with the page above.
  EXPECT_EQ(d.elements[4].metadata.at("level"), 1);
  EXPECT_EQ(d.elements[4].page, 1u);
  // Negative integers pass unchanged. Levels are not limited to a range, only to what a signed
  // value can hold.
  EXPECT_EQ(d.elements[5].metadata.at("level"), -2);
  // This is the bare 3 from the list: no title to read, hence empty content, and no level, hence
  // 1.
  EXPECT_EQ(d.elements[6].content, "");
  EXPECT_EQ(d.elements[6].metadata.at("level"), 1);
  // 2^64 - 1 does not fit a signed 64-bit integer, so it falls back to 1 instead of wrapping round
  // to -1.
  EXPECT_EQ(d.elements[7].metadata.at("level"), 1);
  // The element of type "section" and the four sections make five headings. The two paragraphs are
  // the one with the body text and the one without a type.
  EXPECT_EQ(d.heading_count, 5u);
  EXPECT_EQ(d.table_count, 1u);
  EXPECT_EQ(d.paragraph_count, 2u);
}

// Everything of two documents but their random identifiers and their timing.
void expect_same_document(const ParsedDocument& a, const ParsedDocument& b, const std::string& label) {
  EXPECT_EQ(a.file_path, b.file_path) << label;
  EXPECT_EQ(a.file_type, b.file_type) << label;
  EXPECT_EQ(a.parser_type, b.parser_type) << label;
  EXPECT_EQ(a.title, b.title) << label;
  EXPECT_EQ(a.total_pages, b.total_pages) << label;
  EXPECT_EQ(a.annotations, b.annotations) << label;
  // Tying the counts together compares seven fields in one expectation; a new count in the model
  // has to be added on both sides.
  EXPECT_EQ(std::tie(a.heading_count, a.paragraph_count, a.table_count, a.image_count, a.footnote_count,
                     a.total_word_count, a.total_char_count),
            std::tie(b.heading_count, b.paragraph_count, b.table_count, b.image_count, b.footnote_count,
                     b.total_word_count, b.total_char_count))
      << label;
  // Must be fatal, because the loop below uses one index for both lists. The assertion leaves this
  // helper, not the test that called it.
  ASSERT_EQ(a.elements.size(), b.elements.size()) << label;
  for (size_t i = 0; i < a.elements.size(); ++i) {
    const DocumentElement& x = a.elements[i];
    const DocumentElement& y = b.elements[i];
    EXPECT_EQ(x.content, y.content) << label << " " << i;
    EXPECT_EQ(x.kind, y.kind) << label << " " << i;
    EXPECT_EQ(x.order, y.order) << label << " " << i;
    EXPECT_EQ(x.page, y.page) << label << " " << i;
    // Presence is compared apart from the values, so a box on one side only is reported without
    // reading the missing one.
    EXPECT_EQ(x.bbox.has_value(), y.bbox.has_value()) << label << " " << i;
    if (x.bbox && y.bbox) {
      EXPECT_EQ(std::tie(x.bbox->x, x.bbox->y, x.bbox->width, x.bbox->height, x.bbox->page),
                std::tie(y.bbox->x, y.bbox->y, y.bbox->width, y.bbox->height, y.bbox->page))
          << label << " " << i;
    }
    EXPECT_EQ(x.metadata, y.metadata) << label << " " << i;
  }
}

// Checks the streaming reader against the whole parse, which serves as the reference. The inputs
// concentrate on what a reader meeting members one by one could get wrong: member order, repeated
// members, wrong types and nested values it has to skip.
TEST(Conversion, RunnerTextReadStraightIntoTheModelGivesTheSameDocument) {
  const std::string texts[] = {
      "[1,2]", "7", "null", R"({"elements":["a","b","c"]})", "{}",
      R"({
    "metadata": {"title": "", "total_pages": 3},
    "elements": [
      {"type": "table", "text": "a\tb", "rows": 2, "columns": -1, "data": "a\tb", "page": 2, "order": 99},
      {"type": "paragraph", "text": "  Body\u2019s text.  ", "rows": 2, "level": 3, "page": 1.0},
      {"type": "section", "text": "Intro", "level": 2, "word_count": 4, "char_count": 9},
      {"text": 5}
    ],
    "sections": [{"title": " Intro ", "level": 2.0, "page": 1}, {"title": "Deep", "level": -2}, 3,
                 {"title": "Big", "level": 18446744073709551615}]
  })",
      // Sections before the elements, metadata last, members the conversion does not read.
      R"({"sections": [{"title": "S", "level": 3}], "full_text": {"pages": [[1, 2], {"a": "b"}]},
          "elements": [{"type": "list_item", "text": "- one", "page": 4}, {"type": "figure", "text": "F"}],
          "metadata": {"title": "T", "total_pages": -1}})",
      // Members named twice: the last one counts, whatever the earlier ones held.
      R"({"elements": [{"text": "dropped"}], "sections": [{"title": "dropped"}], "metadata": {"title": "old"},
          "elements": [{"text": "kept", "type": "footnote"}], "sections": 5, "metadata": {"title": "new"}})",
      R"({"elements": 4, "sections": [{"title": "x"}], "elements": [{"text": "late"}], "metadata": [1]})",
      R"({"elements": [{"text": "early"}], "elements": {"text": "not a list"}})",
      R"({"elements": [{"type": "paragraph", "text": "One.", "bbox": {"x": 1, "y": 2, "width": 3}, "pos_tags": ["X"]},
          {"type": "table", "text": "t", "rows": 2, "bbox": {"x": 1, "y": 2.5, "width": 3, "height": 4, "page": 2},
           "entities": [{"label": "ORG"}], "lemmas": null}]})",
  };
  for (const std::string& text : texts) {
    // The last argument switches the reading of boxes and linguistic annotations on or off, so
    // both modes are compared for each text, including those with a bbox member.
    for (const bool layout : {false, true}) {
      // The reference puts elements before sections whatever their order in the text, so the
      // streamed document must do the same even where "sections" comes first.
      const ParsedDocument whole = convert_runner_output(Json::parse(text), "/x/doc.pdf", ParserType::PdfPlumber, layout);
      auto streamed = convert_runner_text(text, "/x/doc.pdf", ParserType::PdfPlumber, layout);
      ASSERT_TRUE(streamed) << text;
      expect_same_document(*streamed, whole, text.substr(0, 60));
      // Checked here because the comparison leaves timing out.
      EXPECT_TRUE(streamed->processing_duration_ms);
    }
  }
  // Malformed text must yield the same error as the ordinary parser gives for it, although the
  // first element was complete by then.
  auto bad = convert_runner_text(R"({"elements": [{"text": "a"}, tru]})", "a.pdf", ParserType::PyMuPdf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), parse_json(R"({"elements": [{"text": "a"}, tru]})").error());
}

// With the last argument true, the conversion also reads bounding boxes and copies the linguistic
// members into the metadata.
TEST(Conversion, SpacyLayoutBoxesAndAnnotations) {
  auto d = convert_runner_output(Json::parse(R"({"elements": [
      {"type": "paragraph", "text": "One.", "bbox": {"x": 1, "y": 2, "width": 3}, "rows": 1, "pos_tags": ["X"]},
      {"type": "table", "text": "t", "rows": 2, "bbox": {"x": 1, "y": 2.5, "width": 3, "height": 4, "page": 2},
       "entities": [], "lemmas": null}
    ]})"),
                                 "a.txt", ParserType::SpacyLayout, true);
  ASSERT_EQ(d.elements.size(), 2u);
  // The box has no height, and an incomplete box is dropped whole rather than filled with zeros.
  EXPECT_FALSE(d.elements[0].bbox);
  EXPECT_EQ(d.elements[0].metadata.at("pos_tags"), Json::array({"X"}));
  ASSERT_TRUE(d.elements[1].bbox);
  // Coordinates may be fractional, and integers may stand beside them in the same box.
  EXPECT_EQ(d.elements[1].bbox->y, 2.5);
  EXPECT_EQ(d.elements[1].bbox->page, 2u);
  // In this mode even a table does not keep its row count, unlike in the common conversion.
  EXPECT_EQ(d.elements[1].metadata.count("rows"), 0u);
  // Linguistic members are copied as they stand: an empty list stays an empty list and null stays
  // null, so presence can be told from absence.
  EXPECT_EQ(d.elements[1].metadata.at("entities"), Json::array());
  EXPECT_TRUE(d.elements[1].metadata.at("lemmas").is_null());
}

// Follows entities from the GLiNER output into the single annotation string that carries the
// collection, with one entity for each special case: a negative start, a PII label, no text, and
// empty text with an unknown member.
TEST(Conversion, Gliner) {
  LogCapture logs;
  auto d = convert_gliner_output_to_document(Json::parse(R"({
    "metadata": {"parser": "gliner-v2", "title": "T"},
    "elements": [{"text": "Alice met Bob", "type": "paragraph", "page": 1,
                  "entities": [{"text": "Alice", "label": "person"}], "level": 2},
                 {"text": "x", "type": "title"}],
    "entities": [
      {"text": "Alice", "label": "person", "start": -1, "end": 5, "confidence": 1, "source": "model"},
      {"text": "Bob", "label": "PERSON", "start": 10, "end": 13, "confidence": 0.75},
      {"label": "ORG"},
      {"text": "", "extra": [1]}
    ]})"),
                                              "/d/a.txt");
  EXPECT_EQ(d.parser_type, ParserType::Gliner);
  EXPECT_EQ(d.title, "T");
  ASSERT_EQ(d.elements.size(), 2u);
  EXPECT_EQ(d.elements[0].metadata.at("entities")[0]["text"], "Alice");
  // The level is not carried over in this conversion, even though the first element gives one.
  EXPECT_EQ(d.elements[0].metadata.count("level"), 0u);
  EXPECT_EQ(d.elements[1].metadata.count("level"), 0u);
  ASSERT_EQ(d.annotations.size(), 1u);
  ASSERT_TRUE(d.annotations[0].starts_with("entity_collection:"));
  // The annotation is the prefix "entity_collection:" followed by JSON; the prefix is 18
  // characters long.
  Json coll = Json::parse(d.annotations[0].substr(18));
  // Four entities went in. The one without a "text" member is dropped with a warning, while the
  // one whose text is empty counts.
  EXPECT_EQ(coll["total_count"], 3);
  // Labels are matched with regard to case: "PERSON" is counted as PII, while "person" becomes a
  // custom type and is not.
  EXPECT_EQ(coll["pii_count"], 1);
  EXPECT_EQ(coll["source_counts"], Json({{"gliner-v2", 3}}));
  const Json& alice = coll["entities"][0];
  EXPECT_EQ(alice["entity_type"], Json({{"CUSTOM", "person"}}));
  // The start was given as -1; negative offsets are raised to 0.
  EXPECT_EQ(alice["start"], 0);
  EXPECT_EQ(alice["confidence"], 1);
  // The source is the parser name from the metadata. The entity's own "source" member is not lost
  // but moves to its properties.
  EXPECT_EQ(alice["source"], "gliner-v2");
  EXPECT_EQ(alice["properties"], Json({{"source", "model"}}));
  // The third entry is the entity with empty text: it has no label, which gives the custom type
  // UNKNOWN, and its unrecognised member lands in the properties.
  EXPECT_EQ(coll["entities"][2]["entity_type"], Json({{"CUSTOM", "UNKNOWN"}}));
  EXPECT_EQ(coll["entities"][2]["properties"], Json({{"extra", {1}}}));
  EXPECT_TRUE(logs.contains("Failed to convert GLiNER entity: Output parsing failed: gliner_entity_extraction - "
                            "Missing 'text' field in entity"));
  EXPECT_TRUE(logs.contains("Extracted 3 entities from GLiNER output"));
  EXPECT_TRUE(logs.contains("  ParsedDocument: 2 elements, 3 entities"));

  // An empty entity list adds no annotation at all, not a collection with a count of 0.
  auto empty = convert_gliner_output_to_document(Json::parse(R"({"elements": [], "entities": []})"), "a.txt");
  EXPECT_TRUE(empty.elements.empty() && empty.annotations.empty());
}

// Covers what the Docling conversion adds to the common one: table positions on list items, entity
// members on elements, and the entities found by the NLP step.
TEST(Conversion, Docling) {
  LogCapture logs;
  Json value = Json::parse(R"({
    "metadata": {"title": "Doc", "total_pages": 1},
    "elements": [
      {"type": "title", "text": "A"}, {"type": "title", "text": "B"},
      {"type": "list_item", "text": "cell", "table_part": "header", "row_index": 0, "column_index": 2,
       "entities": [], "pii_entities": null},
      {"type": "list_item", "text": "cell", "row_index": 1.5, "table_part": 3},
      {"type": "paragraph", "text": "p", "table_part": "body", "entities_fused": [{"text": "p"}]},
      {"type": "table", "text": "t", "rows": 1, "columns": 2, "data": "t"},
      {"type": "code", "text": "x = 1"}
    ],
    "sections": [{"title": "S1", "level": 1}, {"title": "S2", "level": 2}, {"title": "S3"}],
    "nlp_processing": {
      "fused_entities": [
        {"text": "Ann", "label": "PERSON", "start": 0, "end": 3, "score": 0.9},
        {"text": "ACME", "label": "ORG", "start": -3, "source": "spacy", "description": "a firm", "confidence": 0.5},
        {"label": "PERSON"}
      ],
      "spacy_entities": [{"text": "ignored"}]
    }})");
  auto d = convert_docling_output_to_document(value, "/d/a.pdf");
  // Seven elements plus three sections.
  ASSERT_EQ(d.elements.size(), 10u);
  // The two title elements and the three sections are headings. The document title still comes
  // from the metadata, not from the first title element.
  EXPECT_EQ(d.heading_count, 5u);
  EXPECT_EQ(d.title, "Doc");
  const auto& li = d.elements[2].metadata;
  EXPECT_EQ(li.at("table_part"), "header");
  // Zero is a real row index and must not be mistaken for a missing one.
  EXPECT_EQ(li.at("row_index"), 0);
  EXPECT_EQ(li.at("column_index"), 2);
  EXPECT_EQ(li.at("entities"), Json::array());
  EXPECT_TRUE(li.at("pii_entities").is_null());
  // Neither value has the right type, a fractional row index and a numeric table part, so both
  // counts are 0 and so is their sum.
  EXPECT_EQ(d.elements[3].metadata.count("row_index") + d.elements[3].metadata.count("table_part"), 0u);
  // The table part is not taken over for a paragraph, while the fused entities on the same element
  // are.
  EXPECT_EQ(d.elements[4].metadata.count("table_part"), 0u);
  EXPECT_EQ(d.elements[4].metadata.at("entities_fused")[0]["text"], "p");
  EXPECT_EQ(d.elements[5].metadata.at("columns"), 2);
  EXPECT_EQ(d.elements[6].kind, ElementKind::Code);
  ASSERT_EQ(d.annotations.size(), 1u);
  Json coll = Json::parse(d.annotations[0].substr(18));
  // The third fused entity has no text and is skipped. Of the two left, PERSON counts as PII and
  // ORG does not.
  EXPECT_EQ(coll["total_count"], 2);
  EXPECT_EQ(coll["pii_count"], 1);
  // "score" is not read as the confidence: the confidence stays 0 and the score is kept among the
  // properties.
  EXPECT_EQ(coll["entities"][0]["confidence"], 0);
  EXPECT_EQ(coll["entities"][0]["source"], "unknown");
  EXPECT_EQ(coll["entities"][0]["properties"], Json({{"score", 0.9}}));
  EXPECT_EQ(coll["entities"][1]["start"], 0);
  EXPECT_EQ(coll["entities"][1]["description"], "a firm");
  // The source, description and confidence of this entity all have fields of their own, so nothing
  // is left over for the properties.
  EXPECT_EQ(coll["entities"][1]["properties"], Json::object());
  EXPECT_TRUE(logs.contains("Extracted 2 entities (1 PII) from NLP processing"));
  EXPECT_TRUE(logs.contains("Failed to convert entity: Output parsing failed: nlp_entity_extraction - Missing 'text' "
                            "field in entity"));
  // The section figure in this log line agrees with the heading count of 5, not with the three
  // entries under "sections".
  EXPECT_TRUE(logs.contains("  ParsedDocument: 10 elements, 5 sections"));

  // Entity list choices.
  auto count = [](const char* nlp) {
    // Wraps a fragment as the value of "nlp_processing", so each case below spells out just the
    // entity lists.
    return extract_entities_from_nlp_processing(Json::parse(std::string(R"({"nlp_processing":)") + nlp + "}")).total_count;
  };
  // Gives the JSON text of a list of k entities named e0, e1 and so on, ready to be pasted into a
  // fragment.
  auto n = [](int k) {
    Json a = Json::array();
    for (int i = 0; i < k; ++i) a.push_back({{"text", "e" + std::to_string(i)}});
    return a.dump();
  };
  // The fused list wins over the separate ones, so the answer is 2, not 5 or 7.
  EXPECT_EQ(count(("{\"fused_entities\":" + n(2) + ",\"spacy_entities\":" + n(5) + "}").c_str()), 2u);
  // The presence of the fused list decides, not its length: an empty one still hides the five
  // others.
  EXPECT_EQ(count(("{\"fused_entities\":[],\"spacy_entities\":" + n(5) + "}").c_str()), 0u);
  // Without a fused list the separate lists are added together, 3 + 2.
  EXPECT_EQ(count(("{\"spacy_entities\":" + n(3) + ",\"presidio_entities\":" + n(2) + "}").c_str()), 5u);
  EXPECT_EQ(count("[1]"), 0u);

  logs.clear();
  // Input that is not an object produces an empty document and one log line for each part that was
  // looked for and not found.
  auto bare = convert_docling_output_to_document(Json::parse("[1]"), "a.pdf");
  EXPECT_TRUE(bare.elements.empty() && bare.annotations.empty() && !bare.title);
  for (const char* line : {"  No metadata found", "No NLP processing results found in document", "  No elements found",
                           "  No sections found"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
}

// The records of the targets other than the trace ("voroved::..."), which the conversions read
// straight from the text run without.
class RecordsBesideTheTrace : public LogCapture {
 public:
  bool enabled(vz::log::Level, std::string_view target) override { return !target.starts_with("voroved::"); }
  // Joins level, target and message, so comparing two lists covers all three as well as the order
  // in which the records came.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(fmt::format("{} {} {}", static_cast<int>(r.level), r.target, r.message));
    return out;
  }
};

TEST(Conversion, GlinerAndDoclingTextReadStraightIntoTheModelGiveTheSameDocument) {
  const std::string texts[] = {
      R"({"metadata": {"parser": "gliner-v2", "title": "T"},
          "elements": [{"text": "Alice met Bob", "type": "paragraph", "page": 1,
                        "entities": [{"text": "Alice", "label": "person"}], "level": 2},
                       {"text": "x", "type": "title"}],
          "entities": [{"text": "Alice", "label": "person", "start": -1, "end": 5, "confidence": 1, "source": "model"},
                       {"text": "Bob", "label": "PERSON", "start": 10, "end": 13, "confidence": 0.75},
                       {"label": "ORG"}, {"text": "", "extra": [1]}]})",
      R"({"metadata": {"title": "Doc", "total_pages": 1},
          "elements": [{"type": "title", "text": "A"},
            {"type": "list_item", "text": "cell", "table_part": "header", "row_index": 0, "column_index": 2,
             "entities": [], "pii_entities": null},
            {"type": "list_item", "text": "cell", "row_index": 1.5, "table_part": 3},
            {"type": "paragraph", "text": "p", "table_part": "body", "entities_fused": [{"text": "p"}]},
            {"type": "table", "text": "t", "rows": 1, "columns": 2, "data": "t"}],
          "sections": [{"title": "S1", "level": 1}, {"title": "S3"}],
          "nlp_processing": {"fused_entities": [{"text": "Ann", "label": "PERSON", "start": 0, "end": 3},
                                                {"label": "PERSON"}], "spacy_entities": [{"text": "ignored"}]}})",
      R"({"nlp_processing": {"spacy_entities": [{"text": "a"}], "presidio_entities": [{"text": "b"}, 7]},
          "entities": [{"text": "e1"}], "metadata": {"title": 5}, "entities": [{"text": "e2"}, {"no": 1}]})",
      R"({"entities": [], "elements": []})", R"({"entities": {"text": "not a list"}, "elements": [1, "two"]})",
      R"({"entities": [{"text": "gone"}], "entities": 3, "sections": 4})", "[1]", "null", "{}",
  };
  // The streamed reading of one text against the whole parse: the same document, the same records.
  const auto expect_same = [](const std::string& text, const std::string& name, const auto& whole_form,
                              const auto& streamed_form, const char* path) {
    const std::string label = name + " " + text.substr(0, 60);
    // Declared outside the inner scope, since the reference and its records are needed after the
    // first capture has ended.
    std::optional<ParsedDocument> whole;
    std::vector<std::string> expected;
    {
      // The inner scope ends this capture before the next one begins, so the records of the two
      // forms cannot mix.
      RecordsBesideTheTrace logs;
      whole = whole_form(Json::parse(text), path);
      expected = logs.lines();
    }
    RecordsBesideTheTrace logs;
    auto streamed = streamed_form(text, path);
    // A failure leaves the lambda only; the loop then goes on with the next text.
    ASSERT_TRUE(streamed) << label;
    expect_same_document(*streamed, *whole, label);
    EXPECT_EQ(logs.lines(), expected) << label;
  };
  for (const std::string& text : texts) {
    // Each text goes through both conversions, also the one it was not written for, so members
    // belonging to the other format are tested as unknown ones.
    expect_same(text, "gliner", convert_gliner_output_to_document, convert_gliner_text, "/d/a.txt");
    expect_same(text, "docling", convert_docling_output_to_document, convert_docling_text, "/d/a.pdf");
  }
}

TEST(Conversion, PyMuPdfFindsTheJsonObject) {
  LogCapture logs;
  // Output printed ahead of the JSON is skipped up to the opening brace, and the newline at the
  // end does no harm.
  auto d = PyMuPdfParser::convert_stdout("MuPDF warning: something\n{\"elements\": [{\"text\": \"x\"}]}\n", "a.pdf");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->elements.size(), 1u);
  // The two-byte letter fills bytes 199 and 200, counting from 0, so a cut at 200 bytes would
  // split it. The log must end after the 199 letters a, without a stray lead byte.
  std::string noisy = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b');
  auto none = PyMuPdfParser::convert_stdout(noisy, "a.pdf");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Output parsing failed: pymupdf - PyMuPDF output contains no JSON object");
  EXPECT_TRUE(logs.contains("PyMuPDF output contains no JSON object. stdout: " + std::string(199, 'a')));
  EXPECT_FALSE(logs.contains(std::string(199, 'a') + "\xC3"));
  // Skipping applies to the front only. Text after the object makes the parse fail.
  auto trailing = PyMuPdfParser::convert_stdout("{} tail", "a.pdf");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().to_string().starts_with("Output parsing failed: pymupdf - Failed to parse JSON output: "));
}

TEST(Factory, BuildsEachAdapterAndLogsConstruction) {
  LogCapture logs;
  for (ParserType t : kAllParserTypes) {
    auto p = make(t);
    EXPECT_EQ(p->parser_type(), t);
  }
  auto msgs = logs.messages();
  // Compares whole messages, so the long expectations below fix the full printed configuration,
  // including how set and unset optional values are shown.
  auto has = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
  EXPECT_TRUE(has("Initializing Docling parser with config: DoclingConfig { enabled: Some(true), gpu_acceleration: "
                  "true, device: None, table_extraction: true, image_extraction: true, ocr_engine: \"easyocr\", "
                  "language: \"en\", debug: Some(false) }"));
  EXPECT_TRUE(has("Docling parser starting initialization"));
  EXPECT_TRUE(has("PyMuPDF parser starting initialization"));
  EXPECT_TRUE(has("pdfplumber parser starting initialization"));
  EXPECT_TRUE(has(std::string("Initializing GLiNER parser with config: GlinerConfig { enabled: Some(true), model: \"") +
                  kDefaultGlinerModel +
                  "\", threshold: 0.5, labels: [\"person\", \"organization\", \"location\", \"product\", "
                  "\"technology\", \"date\", \"money\", \"percentage\", \"event\", \"law\", \"language\", "
                  "\"nationality\"], ontology_path: None, debug: Some(false) }"));

  logs.clear();
  OrchestratorConfig bad;
  // A configured interpreter that does not exist makes creation fail. The start message is still
  // expected, as it is logged before the interpreter is checked.
  bad.python.python_path = "/nonexistent/python3";
  auto failed = create_parser(ParserType::Docling, bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Python execution error: Specified Python path does not exist: /nonexistent/python3");
  EXPECT_TRUE(logs.contains("Docling parser starting initialization"));

  logs.clear();
  // Building the defaults this way logs them section by section. The label count of 12 matches the
  // list passed to --labels in the default command line.
  auto cfg = OrchestratorConfig::make_default();
  for (const char* line : {"Setting default SpacyLayoutConfig:", "Setting default DoclingConfig:",
                           "Setting default MinerUConfig:", "Setting default SpacyCoreConfig:",
                           "Setting default LangExtractConfig:", "Setting default GlinerConfig:", "  labels count: 12",
                           "  detection_threshold: 0.9", "  enabled: Some(true)", "  debug: Some(false)"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
}

// Parses through scripts placed in the scripts directory.
class AdapterRuns : public ::testing::Test {
 protected:
  // Replaces a script of the same name. The fixture does not remove anything afterwards, so a
  // placed script stays visible to the tests that run later in this process.
  void place(const std::string& name, const std::string& body) { write_file(scripts_dir() / name, body); }
  // The 30 seconds leave room for interpreter start-up; the timeout test passes 1 instead.
  ParserConfig call(std::uint64_t timeout = 30) {
    ParserConfig c;
    c.timeout_seconds = timeout;
    c.environment_variables["CALL_VAR"] = "yes";
    return c;
  }
};

TEST_F(AdapterRuns, ScriptsNotEmbeddedRunOnlyWhenPlaced) {
  // Has to come before the scripts are placed below: the missing files are what is tested. Both
  // the availability check and the parse must notice them.
  for (ParserType t : {ParserType::MinerU, ParserType::SpacyCore, ParserType::LangExtract}) {
    auto p = make(t);
    EXPECT_FALSE(p->check_availability());
    auto r = p->parse_document("a.pdf", call());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("Python script not found: "), std::string::npos);
  }
  const std::string echo_args =
      "import json, os, sys\nprint(json.dumps({'argv': sys.argv[1:], 'var': os.environ.get('CALL_VAR')}))\n";
  // The runner answers with a valid object that has neither elements nor metadata, which is why
  // the parsed document below is empty and yet no error.
  place("mineru_runner.py", echo_args);
  // An empty script exits with status 0, and that is enough for the parser to count as available.
  place("check_mineru.py", "");
  // The printed version has blanks and an extra newline around it, which get_version must trim.
  place("get_mineru_version.py", "print('  mineru 1.2 \\n')");
  auto mineru = make(ParserType::MinerU);
  EXPECT_TRUE(mineru->check_availability());
  EXPECT_EQ(*mineru->get_version(), "mineru 1.2");
  auto doc = mineru->parse_document("/in/a.pdf", call());
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->parser_type, ParserType::MinerU);
  EXPECT_TRUE(doc->elements.empty() && !doc->title);

  // The runner succeeds but its output is not JSON, so the error is a parsing error under the
  // parser's name, not an execution error.
  place("spacy_core_runner.py", "print('not json')");
  auto core = make(ParserType::SpacyCore)->parse_document("a.txt", call());
  ASSERT_FALSE(core);
  EXPECT_TRUE(core.error().to_string().starts_with("Output parsing failed: spacy_core - Failed to parse JSON output: "));

  // A failing version script is an error naming "python", the process that ran, with its exit code
  // and empty stderr.
  place("get_lang_extract_version.py", "import sys; sys.exit(1)");
  auto version = make(ParserType::LangExtract)->get_version();
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().to_string(), "Parser execution failed: python - exit code: 1, stderr: ");
}

TEST_F(AdapterRuns, DisabledAdaptersStartNoChild) {
  OrchestratorConfig cfg;
  // These two assignments switch off six adapters; the other two, PyMuPDF and pdfplumber, have no
  // configuration section in this test.
  cfg.docling.enabled = cfg.gliner.enabled = cfg.mineru.enabled = cfg.spacy_core.enabled = false;
  cfg.lang_extract.enabled = cfg.spacy_layout.enabled = false;
  const std::pair<ParserType, const char*> cases[] = {
      {ParserType::Docling, "Parser initialization failed: docling - Docling parser is disabled in configuration"},
      {ParserType::Gliner, "Parser initialization failed: gliner - GLiNER parser is disabled in configuration"},
      {ParserType::MinerU, "Parser initialization failed: mineru - MinerU parser is disabled in configuration"},
      {ParserType::SpacyCore, "Parser initialization failed: spacy_core - SpaCy Core parser is disabled in configuration"},
      {ParserType::LangExtract,
       "Parser initialization failed: lang_extract - LangExtract parser is disabled in configuration"},
      {ParserType::SpacyLayout,
       "Parser initialization failed: spacy_layout - SpaCy Layout parser is disabled in configuration"},
  };
  for (const auto& [type, text] : cases) {
    // The path does not exist, yet the message speaks of the disabled parser: the switch is
    // checked before anything is done with the file.
    auto r = make(type, cfg)->parse_document("/nonexistent/a.pdf", call());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text);
  }
  cfg.docling.enabled = std::nullopt;  // absent counts as enabled
  // The runner ignores its arguments, so a.md need not exist for the parse to succeed.
  place("docling_runner.py", "print('{}')");
  EXPECT_TRUE(make(ParserType::Docling, cfg)->parse_document("a.md", call()));

  auto layout = make(ParserType::SpacyLayout);
  // The format is refused by the name alone. The error quotes the extension without its dot, or
  // "unknown" where the name has none.
  EXPECT_EQ(layout->parse_document("a.docx", call()).error().to_string(),
            "Unsupported document format for parser spacy_layout: docx");
  EXPECT_EQ(layout->parse_document("README", call()).error().to_string(),
            "Unsupported document format for parser spacy_layout: unknown");
}

TEST_F(AdapterRuns, AvailabilityAnswers) {
  LogCapture logs;
  place("check_gliner.py", "import sys; sys.exit(1)");
  // A failed check makes GLiNER unavailable, whereas the same failure below leaves Docling
  // available, as it can fall back to markdown.
  EXPECT_FALSE(make(ParserType::Gliner)->check_availability());
  EXPECT_TRUE(logs.contains("GLiNER not detected; parser unavailable"));
  place("check_docling.py", "import sys; sys.exit(1)");
  EXPECT_TRUE(make(ParserType::Docling)->check_availability());
  EXPECT_TRUE(logs.contains("Docling not detected; enabling markdown fallback mode"));
}

// Runs the two steps that follow the Docling runner, first one by one on a JSON value, then inside
// parse_document, then with each of them failing.
TEST_F(AdapterRuns, DoclingEnhancementSteps) {
  LogCapture logs;
  OrchestratorConfig cfg;
  // Needed for the hashing step to run inside parse_document below.
  cfg.image_hash.enabled = true;
  place("docling_runner.py",
        "import json\nprint(json.dumps({'elements': [{'type': 'figure', 'data': 'AAA'}, {'type': 'paragraph', 'text': 'x'},"
        " {'type': 'image', 'data': ''}, {'type': 'image', 'data': 'BBB'}]}))\n");
  // The NLP step sees its input file (mode 0o600, exclusive) and answers with a new document.
  place("nlp_pipeline_runner.py",
        "import json, os, stat, sys\n"
        "path = sys.argv[sys.argv.index('--input') + 1]\n"
        "doc = json.load(open(path))\n"
        "doc['nlp_processing'] = {'entity_count': 1, 'fused_entities': [{'text': 'Ann', 'label': 'PERSON'}]}\n"
        "doc['mode'] = oct(stat.S_IMODE(os.stat(path).st_mode))\n"
        "doc['input'] = path\n"
        "print(json.dumps(doc))\n");
  // Returns one hash however many images it is sent, so the full parse below, with two non-empty
  // images, also covers an answer shorter than the request.
  place("image_hash_batch.py",
        "import json, sys\nreq = json.load(open(sys.argv[2]))\n"
        "print(json.dumps({'success': True, 'hashes': ['h-' + i for i in req['images']][:1], 'algo': req['algorithm']}))\n");
  DoclingParser docling(cfg.docling, cfg.nlp, cfg.image_hash, executor());
  Json value = Json::parse(R"({"elements": [{"type": "figure", "data": "AAA"}]})");
  // The value is changed in place: the script's answer takes its place, which is how "mode" and
  // "input" come to be in it.
  ASSERT_TRUE(docling.enhance_with_nlp_pipeline(value));
  EXPECT_EQ(value["mode"], "0o600");
  // The input file existed while the script ran and must be gone once the step returns.
  EXPECT_FALSE(fs::exists(value["input"].get<std::string>()));
  ASSERT_TRUE(docling.annotate_images_with_hashes(value));
  // The script puts "h-" in front of the image data, so AAA gives h-AAA, stored on the element the
  // image came from.
  EXPECT_EQ(value["elements"][0]["perceptual_hash"], "h-AAA");

  auto d = docling.parse_document("a.pdf", call());
  ASSERT_TRUE(d) << d.error().to_string();
  // The one annotation holds the entity added by the NLP script, since the runner itself reports
  // none.
  EXPECT_EQ(d->annotations.size(), 1u);
  EXPECT_EQ(d->elements.size(), 4u);
  EXPECT_TRUE(logs.contains("NLP pipeline extracted 1 entities"));

  // A failing step is skipped with its warning; the runner's JSON is converted as it was.
  place("nlp_pipeline_runner.py", "print('[1]')");
  // A valid object without "hashes" counts as a failure of the hashing step, but not of the parse.
  place("image_hash_batch.py", "print('{}')");
  logs.clear();
  // The same parser object is used again, so the replaced scripts take effect without building a
  // new one.
  d = docling.parse_document("a.pdf", call());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->annotations.empty());
  EXPECT_TRUE(logs.contains("NLP pipeline returned non-object result, skipping enhancement"));
  EXPECT_TRUE(logs.contains("Image hashing failed: Output parsing failed: image_hash_batch - Missing 'hashes' "
                            "(continuing without perceptual hashes)"));
  // A third way to fail: the script is missing altogether. This too ends in a warning, and the
  // document is still returned.
  fs::remove(scripts_dir() / "nlp_pipeline_runner.py");
  logs.clear();
  d = docling.parse_document("a.pdf", call());
  ASSERT_TRUE(d);
  EXPECT_TRUE(logs.contains("NLP pipeline enhancement failed: Python execution error: Python script not found: "));
}

// Three ways for a runner to fail: output that is not JSON, a non-zero exit, and running too long.
// Unlike the optional steps above, each of them fails the parse.
TEST_F(AdapterRuns, RunnerErrorsPassUnchanged) {
  place("docling_runner.py", "import sys\nprint('Traceback: boom')\n");
  auto d = make(ParserType::Docling)->parse_document("a.pdf", call());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().to_string().starts_with("Output parsing failed: docling - Failed to parse JSON output: "));
  // The stderr text happens to be JSON, but it is put into the message as it is and not unpacked.
  place("docling_runner.py", "import sys\nsys.stderr.write('{\"error\": \"File not found\"}')\nsys.exit(1)\n");
  d = make(ParserType::Docling)->parse_document("a.pdf", call());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "Parser execution failed: python - exit code: 1, stderr: {\"error\": \"File not found\"}");
  place("docling_runner.py", "import time\ntime.sleep(30)\n");
  // One second against a script that sleeps for thirty. The message names the process, "python",
  // and the limit, not the parser.
  d = make(ParserType::Docling)->parse_document("a.pdf", call(1));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "Parser timeout: python exceeded 1 seconds");
}

// Tries the import in a child python3 and takes exit status 0 for success. The name goes into a
// shell command unescaped, so callers pass plain literals.
bool python_has(const char* module) {
  return std::system((std::string("python3 -c 'import ") + module + "' 2>/dev/null").c_str()) == 0;
}

// The embedded runners of the back-ends that work out of the box, on files made here.
TEST(EmbeddedRunners, PdfMarkdownAndText) {
  const fs::path md = Env::root / "notes.md";
  write_file(md, "# Title\n\nSome text here.\n\n- item one\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  // A missing package leaves its part of the test out without a failure, so a pass on a bare
  // machine says little about these runners.
  if (python_has("pdfplumber")) {
    auto d = make(ParserType::PdfPlumber)->parse_document(md.string(), ParserConfig{});
    ASSERT_TRUE(d) << d.error().to_string();
    // The title is the file name without its extension, although the text has a heading of its
    // own.
    EXPECT_EQ(d->title, "notes");
    EXPECT_GE(d->table_count, 1u);
    EXPECT_GE(d->heading_count, 2u);  // the heading element and its section
  }
  if (python_has("fitz")) {
    const fs::path pdf = Env::root / "doc.pdf";
    // The page has a 24-point line and an 11-point line. Below, the first must come back as a
    // heading with exactly that text, the second just somewhere in an element.
    const std::string make_pdf =
        "python3 -c \"import fitz, sys; d = fitz.open(); p = d.new_page(); "
        "p.insert_text((72, 72), 'Big Title', fontsize=24); p.insert_text((72, 120), 'Body text line.', fontsize=11); "
        "d.save(sys.argv[1])\" " + pdf.string();
    ASSERT_EQ(std::system(make_pdf.c_str()), 0);
    for (ParserType t : {ParserType::PyMuPdf, ParserType::PdfPlumber}) {
      auto p = make(t);
      // The PDF is made with fitz, so that package is needed for either parser; pdfplumber is
      // asked for separately.
      if (t == ParserType::PdfPlumber && !python_has("pdfplumber")) continue;
      EXPECT_TRUE(p->check_availability());
      EXPECT_FALSE(p->get_version()->empty());
      auto d = p->parse_document(pdf.string(), ParserConfig{});
      ASSERT_TRUE(d) << d.error().to_string();
      EXPECT_EQ(d->total_pages, 1u);
      bool title = false, body = false;
      for (const auto& e : d->elements) {
        // The flags gather over the loop: it is enough that some element matches, wherever it
        // stands in the document.
        title |= e.content == "Big Title" && e.kind == ElementKind::Heading;
        body |= e.content.find("Body text line.") != std::string::npos;
      }
      EXPECT_TRUE(title && body) << p->name();
    }
  }
  if (python_has("spacy")) {
    const fs::path txt = Env::root / "two.txt";
    write_file(txt, "The first sentence is here. The second one follows.");
    auto p = make(ParserType::SpacyLayout);
    EXPECT_TRUE(p->check_availability());
    auto d = p->parse_document(txt.string(), ParserConfig{});
    ASSERT_TRUE(d) << d.error().to_string();
    // Three elements and one section: the orders run up to 2 and then start again at 0, as they do
    // where sections follow the elements.
    ASSERT_EQ(d->elements.size(), 4u);
    EXPECT_EQ(d->elements[1].order, 1u);
    EXPECT_EQ(d->elements[2].order, 2u);
    EXPECT_EQ(d->elements[3].order, 0u);
    EXPECT_TRUE(d->elements[1].metadata.contains("pos_tags"));
  }
}

}  // namespace
}  // namespace vz::documents
