// The document orchestrator with parsers of the test's own: availability, ontology loading by
// mode, parser choice, parse errors, ontology extraction and the tree checks.
#include "config_log_capture.h"
#include "documents/orchestrator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <fstream>
#include <mutex>
#include <set>

namespace vz::documents {
namespace {

using vz::config::testing::LogCapture;
namespace fs = std::filesystem;

// Describes how one FakeParser behaves. Left as constructed it builds, is available, claims only
// pdf and parses without error, so a test sets just the field it wants to differ.
struct Fake {
  std::function<void(ParserType)> on_check;  // runs inside the availability check
  bool available = true;
  // Read by maker(), not by FakeParser. When set, no parser object comes into being, so on_check
  // does not run and the value of available has no effect.
  bool fails_to_build = false;
  // Compared exactly, without a dot, with what raw_file_extension returns for the path.
  std::set<std::string> extensions{"pdf"};
  // When set, parse_document returns a copy of it instead of a document.
  std::optional<ParserError> parse_error;
};

Fake unavailable() {
  Fake f;
  f.available = false;
  return f;
}
Fake unbuildable() {
  Fake f;
  f.fails_to_build = true;
  return f;
}
Fake for_ext(std::set<std::string> extensions) {
  Fake f;
  f.extensions = std::move(extensions);
  return f;
}
Fake failing(ParserError e) {
  Fake f;
  f.parse_error = std::move(e);
  return f;
}

// Stands in for a real parser. It returns the same heading and paragraph for whatever path it gets
// and does not open the file, so tests can pass paths such as /w/a.pdf that need not exist.
class FakeParser final : public DocumentParser {
 public:
  FakeParser(ParserType type, Fake f) : type_(type), f_(std::move(f)) {}
  ParseResult<ParsedDocument> parse_document(const std::string& path, const ParserConfig& config) const override {
    // Stored before the error check, so a parse that is set to fail updates it as well.
    last_timeout = config.timeout_seconds;
    if (f_.parse_error) return tl::unexpected(*f_.parse_error);
    ParsedDocument d = ParsedDocument::create(path, type_);
    DocumentElement h;
    h.kind = ElementKind::Heading;
    h.content = "Contract";
    h.metadata["level"] = 1;
    d.add_element(h);
    DocumentElement p;
    // The ontology test depends on this wording: the name pattern in kGood matches "Jane Doe" and
    // its keyword matches "director", while the heading "Contract" matches neither.
    p.content = "Jane Doe signs as director.";
    d.add_element(p);
    return d;
  }
  std::vector<DocumentFormat> supported_formats() const override { return {}; }
  std::string_view name() const override { return parser_type_name(type_); }
  ParserType parser_type() const override { return type_; }
  bool uses_gpu() const override { return false; }
  bool check_availability() const override {
    // The hook runs before the answer is given, so a parser marked unavailable still runs it. The
    // record order test relies on that for MinerU.
    if (f_.on_check) f_.on_check(type_);
    return f_.available;
  }
  ParseResult<std::string> get_version() const override { return std::string("1"); }
  bool supports_format(std::string_view path) const override {
    // A path without an extension yields no value and counts as unsupported.
    auto ext = raw_file_extension(path);
    return ext && f_.extensions.count(std::string(*ext));
  }
  std::vector<ConfigField> config_schema() const override { return {}; }
  ParseResult<void> validate_config(const ParserConfig&) const override { return {}; }
  ParseResult<std::uint64_t> estimate_processing_time(const std::string&) const override { return 1; }
  // One value for all instances, so a test can read the time limit that was handed over without a
  // hold on the parser that ran. It keeps the value of the last parse, so read it right after the
  // call in question.
  static inline std::uint64_t last_timeout = 0;

 private:
  ParserType type_;
  Fake f_;
};

// Makes the factory that the orchestrator calls for a parser type. The map is copied into it and
// may go away afterwards; built is a plain pointer and must outlive the calls.
ParserMaker maker(std::map<ParserType, Fake> fakes, std::multiset<ParserType>* built = nullptr) {
  return [fakes, built](ParserType t, const OrchestratorConfig&) -> ParseResult<std::unique_ptr<DocumentParser>> {
    // One mutex for all factories made here. It guards the multiset when calls come from several
    // threads, as in the test that sets up six documents at once.
    static std::mutex mu;
    if (built) {
      std::lock_guard lock(mu);
      // Recorded before the outcome is known, so types that fail to build or are unavailable count
      // too. A multiset keeps duplicates, which shows a type that was built twice.
      built->insert(t);
    }
    auto it = fakes.find(t);
    // A type the test did not name is built but unavailable, so a test lists just the parsers it
    // cares about.
    Fake f = it == fakes.end() ? unavailable() : it->second;
    if (f.fails_to_build) return tl::unexpected(ParserError::initialization_failed("python", "no interpreter"));
    return std::unique_ptr<DocumentParser>(new FakeParser(t, f));
  };
}

// A directory that lives as long as the object. The process id keeps test binaries running at the
// same time apart, and the counter separates objects within one process: the first name ends in
// _0, the second in _1.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("orch_test_" + std::to_string(::getpid()) + "_" + std::to_string(n_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  std::string str() const { return path_.string(); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a loader can read it as soon as this returns.
  void write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

// A minimal ontology with one entity type that has one pattern and one keyword, both chosen to
// match the paragraph FakeParser returns.
const char* kGood = R"({"@id":"https://x/onto/people","entities":[{"@id":"https://x/Person","neo4jLabels":["Person"],
    "extractionRules":{"patterns":["[A-Z][a-z]+ [A-Z][a-z]+"],"keywords":["director"]}}]})";

// Turns the outcome into text for comparing. An unexpected success gives "<created>", which then
// shows in the failure output instead of an access to an error that is not there.
std::string create_error(OrchestratorConfig config, std::map<ParserType, Fake> fakes) {
  auto r = create_document_orchestrator_with(std::move(config), maker(std::move(fakes)));
  return r ? std::string("<created>") : r.error().to_string();
}

TEST(Orchestrator, AvailabilityDecidesTheParsers) {
  LogCapture logs;
  // With an empty map all types are unavailable, and creation fails instead of giving an
  // orchestrator without parsers.
  EXPECT_EQ(create_error(OrchestratorConfig{}, {}),
            "Configuration error: No parsers are available. Check your configuration and dependencies.");

  std::multiset<ParserType> built;
  // Three different outcomes: Docling cannot be built, PyMuPdf is usable, and Gliner is built but
  // reports itself unavailable. Only PyMuPdf may remain.
  auto o = create_document_orchestrator_with(
      OrchestratorConfig{},
      maker({{ParserType::Docling, unbuildable()}, {ParserType::PyMuPdf, Fake{}},
             {ParserType::Gliner, unavailable()}},
            &built));
  ASSERT_TRUE(o);
  // Equality of multisets means that the factory ran exactly once for each known type, including
  // those the map leaves out. The order of the calls is not compared.
  EXPECT_EQ(built, std::multiset<ParserType>(std::begin(kAllParserTypes), std::end(kAllParserTypes)));
  EXPECT_EQ(o->parsers().size(), 1u);
  EXPECT_TRUE(o->parsers().count(ParserType::PyMuPdf));
  EXPECT_EQ(o->ontology_manager(), nullptr);
  auto warnings = logs.messages_at(vz::log::Level::Warn);
  // Only the failed build is worth a warning. Gliner and the types that were not named are dropped
  // without one.
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "Failed to initialize parser Docling: Parser initialization failed: python - no interpreter"})
      << (warnings.empty() ? "" : warnings[0]);
}

// Checks that log at jittered times: the records still come in the order of one-after-the-other
// checks, in every run.
TEST(Orchestrator, BuildAndCheckRecordsKeepTheFixedOrder) {
  // Logs twice with a random pause of 0 to 3000 microseconds in between, so that checks running
  // side by side would mix their records if these were passed on as they came. The two records use
  // different log targets.
  auto jittered = [](ParserType t) {
    // One generator per thread, because checks can run on several threads and a shared generator
    // would be a data race.
    thread_local std::mt19937 rng(std::random_device{}());
    VZ_INFO("document_orchestrator::test", "checking {}", parser_type_debug(t));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    VZ_DEBUG("voroved::test", "checked {}", parser_type_debug(t));
  };
  std::map<ParserType, Fake> fakes;
  for (ParserType t : kAllParserTypes) {
    Fake f;
    f.on_check = jittered;
    // MinerU is dropped in the end, yet its two check records are still expected, since the hook
    // runs before the answer.
    f.available = t != ParserType::MinerU;
    fakes[t] = f;
  }
  // This type fails in the factory, so it leaves a "building" record and a failure record but no
  // check records.
  fakes[ParserType::SpacyCore] = unbuildable();
  // Logs before it calls the inner factory, which puts the build step itself into the order being
  // tested.
  const ParserMaker make = [inner = maker(fakes)](ParserType t, const OrchestratorConfig& c) {
    VZ_INFO("document_orchestrator::test", "building {}", parser_type_debug(t));
    return inner(t, c);
  };
  std::vector<std::string> expected;
  // The list a plain loop would log: building, checking and checked for one type before the next
  // type starts, with the failure record in place of the checks for SpacyCore.
  for (ParserType t : kAllParserTypes) {
    const std::string name(parser_type_debug(t));
    expected.push_back("building " + name);
    if (t == ParserType::SpacyCore) {
      expected.push_back("Failed to initialize parser SpacyCore: " +
                         ParserError::initialization_failed("python", "no interpreter").to_string());
      continue;
    }
    expected.push_back("checking " + name);
    expected.push_back("checked " + name);
  }
  LogCapture logs;
  // A wrong order may come out right by luck in a single run, so the setup is repeated with fresh
  // random pauses and an emptied log.
  for (int run = 0; run < 25; ++run) {
    logs.clear();
    ASSERT_TRUE(create_document_orchestrator_with(OrchestratorConfig{}, make));
    // The whole list is compared, so an additional, missing or repeated record fails as well as a
    // misplaced one.
    ASSERT_EQ(logs.messages(), expected) << "run " << run;
  }
}

// However many documents are being set up at once, at most eight checks run at a time; one
// document alone still gets all eight side by side.
TEST(Orchestrator, ChecksAtOnceAreBounded) {
  // The mutex guards the three counters below. The checks change them from several threads.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int arrived = 0;
  int peak = 0;
  // Makes a check that counts itself in and out. It stays until wait_for checks have arrived in
  // total, with 0 for no waiting, and then for the time given by hold. Both are copied into the
  // inner function because these parameters are gone by the time it runs; the counters are shared
  // by reference.
  auto counted = [&](std::chrono::milliseconds hold, int wait_for) {
    return [&, hold, wait_for](ParserType) {
      std::unique_lock lock(mu);
      // Counts itself in first, so a check running alone gives a peak of 1.
      peak = std::max(peak, ++running);
      ++arrived;
      cv.notify_all();
      // Waiting releases the mutex and lets the other checks in. The 20 second limit turns too
      // little parallelism into a failed comparison of the peak instead of a hang.
      if (wait_for > 0) cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= wait_for; });
      // Sleeping with the mutex held would let checks through one by one, and the peak would stay
      // at 1 however many were started.
      lock.unlock();
      std::this_thread::sleep_for(hold);
      lock.lock();
      --running;
    };
  };
  auto fakes_with = [](std::function<void(ParserType)> check) {
    std::map<ParserType, Fake> fakes;
    for (ParserType t : kAllParserTypes) {
      Fake f;
      f.on_check = check;
      fakes[t] = f;
    }
    return fakes;
  };
  // One document: every check waits until all eight are in.
  ASSERT_TRUE(create_document_orchestrator_with(OrchestratorConfig{},
                                                maker(fakes_with(counted(std::chrono::milliseconds(0), 8)))));
  // Exact and not by luck: no check leaves before the eighth has arrived, unless the wait runs
  // out.
  EXPECT_EQ(peak, 8);

  peak = 0;
  // Holding for 20 milliseconds makes the checks of different documents overlap. The arrival count
  // still stands at 8 from the first part, which does not matter here because nothing waits for
  // it.
  const auto fakes = fakes_with(counted(std::chrono::milliseconds(20), 0));
  std::vector<std::thread> documents;
  for (int d = 0; d < 6; ++d) {
    // Six documents with eight parser types make 48 checks, far more than the limit, so a limit
    // kept per document would show in the peak.
    documents.emplace_back([&] { EXPECT_TRUE(create_document_orchestrator_with(OrchestratorConfig{}, maker(fakes))); });
  }
  for (auto& t : documents) t.join();
  // The threads are joined, so the peak can be read without the mutex.
  EXPECT_LE(peak, 8);
  // The lower bound rules out a setup that keeps the limit merely by running one check after
  // another.
  EXPECT_GE(peak, 2);
}

TEST(Orchestrator, OntologyDirectoriesAndFiles) {
  LogCapture logs;
  TempDir empty, dir;
  // Only good.jsonld and broken.jsonld should be picked up from this directory. The other three
  // hold the same broken text, so a file wrongly picked up would add an error to the count below.
  dir.write("good.jsonld", kGood);
  dir.write("broken.jsonld", "{ nope");
  dir.write("ignored.JSONLD", "{ nope");
  dir.write("ignored.json", "{ nope");
  dir.write(".jsonld", "{ nope");
  const std::map<ParserType, Fake> one{{ParserType::PyMuPdf, Fake{}}};

  OrchestratorConfig c;
  c.ontology_enabled = true;
  // A path that does not exist and a directory without ontologies are both accepted. The manager
  // is still created and simply holds nothing.
  c.ontology_paths = {(empty / "missing").string(), empty.str()};
  auto o = create_document_orchestrator_with(c, maker(one));
  ASSERT_TRUE(o);
  ASSERT_NE(o->ontology_manager(), nullptr);
  EXPECT_TRUE(logs.contains("Loaded 0 ontologies"));

  // For a directory these two modes act alike: the broken file costs one error record and the good
  // one stays loaded.
  for (auto mode : {OntologyValidationMode::Lenient, OntologyValidationMode::Off}) {
    logs.clear();
    c.ontology_validation_mode = mode;
    c.ontology_paths = {dir.str()};
    auto lenient = create_document_orchestrator_with(c, maker(one));
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->ontology_manager()->ontologies().size(), 1u);
    auto errors = logs.messages_at(vz::log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the prefix is the JSON parser's own wording, which is left open.
    EXPECT_EQ(errors[0].rfind("Failed to load ontology from " + (dir / "broken.jsonld").string() +
                                  ": Failed to parse JSON-LD: Invalid JSON: ", 0),
              0u);
    EXPECT_TRUE(logs.contains("Loaded ontology https://x/onto/people from " + (dir / "good.jsonld").string()));
    EXPECT_TRUE(logs.contains("Loaded 1 ontologies"));
  }

  // With the same directory, strict mode turns the broken file into a failed creation, and the
  // error text opens with the directory.
  c.ontology_validation_mode = OntologyValidationMode::Strict;
  std::string strict = create_error(c, one);
  EXPECT_EQ(strict.rfind("Configuration error: ontology load dir " + dir.str() + ": Failed to parse JSON-LD: ", 0), 0u)
      << strict;

  // Lenient handling covers files found by scanning a directory. A broken file named in the
  // configuration fails creation in these modes too.
  for (auto mode : {OntologyValidationMode::Lenient, OntologyValidationMode::Off}) {
    c.ontology_validation_mode = mode;
    c.ontology_paths = {(dir / "ignored.json").string()};  // a file named directly loads whatever its name
    std::string direct = create_error(c, one);
    EXPECT_EQ(direct.rfind("Configuration error: ontology load " + (dir / "ignored.json").string() +
                               ": Failed to parse JSON-LD: ", 0),
              0u)
        << direct;
  }

  // A file name from the directory holds control characters: records and error texts show them
  // escaped, as the texts of the ontologies themselves.
  TempDir odd;
  odd.write("bro\rken\x1b[2K.jsonld", "{ nope");
  const std::string shown = odd.str() + "/bro\\rken\\u{1b}[2K.jsonld";
  logs.clear();
  c.ontology_validation_mode = OntologyValidationMode::Lenient;
  c.ontology_paths = {odd.str()};
  ASSERT_TRUE(create_document_orchestrator_with(c, maker(one)));
  auto errors = logs.messages_at(vz::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to load ontology from " + shown + ": ", 0), 0u) << errors[0];
  // Naming the same file directly moves its name from a log record to the returned error, which
  // has to be escaped in the same way.
  c.ontology_paths = {(odd / "bro\rken\x1b[2K.jsonld").string()};
  const std::string direct = create_error(c, one);
  EXPECT_EQ(direct.rfind("Configuration error: ontology load " + shown + ": ", 0), 0u) << direct;

  logs.clear();
  // The path stays set, which shows that the switch alone decides. The shortened word in the last
  // check covers both "ontology" and "ontologies".
  c.ontology_enabled = false;
  auto off = create_document_orchestrator_with(c, maker(one));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->ontology_manager(), nullptr);
  EXPECT_FALSE(logs.contains("ontolog"));
}

// The counterpart of create_error for processing. The default id is valid hex, so unless a test
// passes another one, an error comes from parser choice or parsing.
std::string process_error(const DocumentOrchestrator& o, const std::string& path, std::optional<ParserType> requested,
                          const std::string& id = "abcdef") {
  auto r = process_document_tree(o, path, id, requested, true, true);
  return r ? std::string("<tree>") : r.error().to_string();
}

TEST(Orchestrator, ParserChoice) {
  auto o = create_document_orchestrator_with(
      OrchestratorConfig{}, maker({{ParserType::PyMuPdf, for_ext({"pdf"})},
                                   {ParserType::SpacyLayout, for_ext({"docx", "pdf"})},
                                   {ParserType::Gliner, for_ext({"txt"})}}));
  ASSERT_TRUE(o);
  // A requested parser that is missing is an error, even though two others here could take the
  // pdf.
  EXPECT_EQ(process_error(*o, "/w/a.pdf", ParserType::Docling), "Configuration error: Parser Docling is not available");
  // The extension is reported in the case the path has. A name without a dot gives "unknown",
  // while a trailing dot gives an extension that exists but is empty.
  EXPECT_EQ(process_error(*o, "/w/a.JSON", std::nullopt), "Unsupported format: JSON");
  EXPECT_EQ(process_error(*o, "/w/README", std::nullopt), "Unsupported format: unknown");
  EXPECT_EQ(process_error(*o, "/w/a.", std::nullopt), "Unsupported format: ");

  // No default parser available: the preference list (SpacyLayout first) decides before the map.
  auto pdf = process_document_tree(*o, "/w/a.pdf", "abcdef", std::nullopt, false, false);
  ASSERT_TRUE(pdf);
  // PyMuPdf claims pdf as well, so this result comes from the preference order and not from being
  // the only match.
  EXPECT_EQ(pdf->metadata.parser_used, "spacy_layout");
  auto txt = process_document_tree(*o, "/w/a.txt", "abcdef", std::nullopt, false, false);
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->metadata.parser_used, "gliner");
  // A requested parser is used whether or not it claims the format.
  auto forced = process_document_tree(*o, "/w/a.txt", "abcdef", ParserType::PyMuPdf, false, false);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->metadata.parser_used, "pymupdf");
  // No timeout was configured, so the parser received the default of 300 seconds.
  EXPECT_EQ(FakeParser::last_timeout, 300u);

  OrchestratorConfig c;
  // SpacyLayout is available for pdf too and would win by preference, so the result below shows
  // that the default parser is considered first.
  c.default_parser = ParserType::PyMuPdf;
  c.parse_timeout_seconds = 7;
  auto o2 = create_document_orchestrator_with(
      c, maker({{ParserType::PyMuPdf, Fake{}}, {ParserType::SpacyLayout, Fake{}}}));
  auto tree = process_document_tree(*o2, "/w/a.pdf", "abcdef", std::nullopt, false, false);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->metadata.parser_used, "pymupdf");
  EXPECT_EQ(FakeParser::last_timeout, 7u);
}

TEST(Orchestrator, ParseAndTreeErrors) {
  auto o = create_document_orchestrator_with(
      OrchestratorConfig{},
      maker({{ParserType::PyMuPdf, failing(ParserError::timeout("python", 3))}, {ParserType::Gliner, for_ext({"txt"})}}));
  ASSERT_TRUE(o);
  // Only PyMuPdf claims pdf here. Its error is returned with a prefix, and Gliner is not tried in
  // its place.
  EXPECT_EQ(process_error(*o, "/w/a.pdf", std::nullopt), "Parser error: " + ParserError::timeout("python", 3).to_string());
  // Parsing succeeds in this case. The id is checked on the finished tree, so a bad one surfaces
  // as a validation error.
  EXPECT_EQ(process_error(*o, "/w/a.txt", std::nullopt, "not-hex"),
            "Validation error: DocumentTree validation failed:\n  - Document ID is not valid hex: not-hex");
  // Three digits are accepted: the id has to consist of hex digits, but their number may be odd.
  // The two flags ask for the text with titles and the text without.
  auto tree = process_document_tree(*o, "/w/0af.txt", "0af", std::nullopt, true, false);
  ASSERT_TRUE(tree);
  // The root node carries the file name from the path, not a title from the document.
  EXPECT_EQ(tree->content, "0af.txt");
  // The text is in lower case with one line per element. The variant that was not asked for stays
  // unset instead of being empty.
  EXPECT_EQ(tree->full_text_with_titles, std::optional<std::string>("contract\njane doe signs as director.\n"));
  EXPECT_FALSE(tree->full_text_without_titles);
}

TEST(Orchestrator, OntologyExtractionRunsOverElements) {
  LogCapture logs;
  TempDir dir;
  dir.write("people.jsonld", kGood);
  OrchestratorConfig c;
  c.ontology_enabled = true;
  c.ontology_paths = {dir.str()};
  auto o = create_document_orchestrator_with(c, maker({{ParserType::PyMuPdf, Fake{}}}));
  ASSERT_TRUE(o);
  auto tree = process_document_tree(*o, "/w/a.pdf", "abcdef", std::nullopt, false, false);
  ASSERT_TRUE(tree);
  // The two elements are the heading and the paragraph. The two entities are the pattern match
  // "Jane Doe" and the keyword match "director", both from the paragraph.
  EXPECT_TRUE(logs.contains("Ontology extraction: processed 2 elements, found 2 entities"));
}

TEST(Orchestrator, EntityRecordsAsJson) {
  ExtractedEntity e;
  e.id = "u";
  e.text = "Jane";
  e.entity_type = EntityType{EntityKind::Custom, "Person"};
  e.start = 1;
  e.end = 5;
  // One half is exact in binary, so it prints as 0.5 even after widening from float.
  e.confidence = 0.5f;
  e.source = "ontology:Person";
  ExtractedEntity nan = e;
  // JSON has no way to write NaN, so the record is kept and its confidence becomes null.
  nan.confidence = std::numeric_limits<float>::quiet_NaN();
  // Keys come out in alphabetical order. The raw strings need the extra delimiter because the text
  // contains a closing parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(ontology_entities_json({e, nan}).dump(),
            R"j([{"confidence":0.5,"end":5,"entity_type":"Custom(\"Person\")","id":"u","source":"ontology:Person","start":1,"text":"Jane"},)j"
            R"j({"confidence":null,"end":5,"entity_type":"Custom(\"Person\")","id":"u","source":"ontology:Person","start":1,"text":"Jane"}])j");
}

TEST(Orchestrator, ErrorTexts) {
  QueueError q;
  q.kind = QueueError::Kind::CapacityExceeded;
  q.current = 5;
  q.limit = 4;
  // The outer error adds its own prefix to the text of the queue error it holds.
  OrchestratorError e{OrchestratorError::Kind::Queue, {}, {}, q, 0};
  EXPECT_EQ(e.to_string(), "Queue processing error: Queue capacity exceeded: 5/4");
  EXPECT_EQ(OrchestratorError::timeout(30).to_string(), "Timeout error: operation timed out after 30 seconds");
  EXPECT_EQ(ConfigError::invalid_value("parser_type", "gliner v2", "Unknown parser type").to_string(),
            "Invalid configuration value: parser_type = gliner v2 - Unknown parser type");
  // The counts from before are still set, and the text for this kind leaves them out.
  q.kind = QueueError::Kind::Deadlock;
  EXPECT_EQ(q.to_string(), "Deadlock detected in queue processing");
}

}  // namespace
}  // namespace vz::documents
