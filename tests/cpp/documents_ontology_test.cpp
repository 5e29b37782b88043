// JSON-LD ontologies: lenient loading, validation by mode with registration, the entity
// processor's pattern and keyword hits with overlap resolution, and the Unicode-aware patterns.
#include "config_log_capture.h"
#include "documents/ontology.h"
#include "documents/ontology_regex.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <optional>

#include <unistd.h>

namespace vz::documents {
namespace {

using vz::config::testing::LogCapture;
namespace fs = std::filesystem;

LoadedOntology parse(const std::string& text) {
  auto r = parse_ontology_text(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : LoadedOntology{};
}

std::string error_of(const std::string& text) {
  auto r = parse_ontology_text(text);
  return r ? std::string("<loaded>") : r.error().to_string();
}

TEST(OntologyLoader, DefaultsForANonObjectRoot) {
  LogCapture logs;
  LoadedOntology o = parse("[1, 2]");
  EXPECT_EQ(o.id, "unknown");
  EXPECT_EQ(o.version, "1.0.0");
  EXPECT_EQ(o.domain, "general");
  EXPECT_FALSE(o.label);
  EXPECT_EQ(o.context, Json::object());
  EXPECT_TRUE(o.entities.empty() && o.relationships.empty() && o.extraction_rules.empty());
  EXPECT_TRUE(logs.contains("  No entity definitions found"));
}

TEST(OntologyLoader, DomainAndLabel) {
  struct Case {
    const char* json;
    const char* domain;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {R"({"@id":"a/b/c"})", "b", std::nullopt},
      {R"({"@id":"abc"})", "general", std::nullopt},
      {R"({"@id":"a/b/"})", "b", std::nullopt},
      {R"({"@id":"a/b","domain":"d","rdfs:label":5,"description":"x"})", "d", std::nullopt},
      {R"({"@id":"a","description":"desc"})", "general", "desc"},
      {R"({"@id":"a","rdfs:label":"L","description":"desc"})", "general", "L"},
  };
  for (const auto& c : cases) {
    LoadedOntology o = parse(c.json);
    EXPECT_EQ(o.domain, c.domain) << c.json;
    EXPECT_EQ(o.label, c.label) << c.json;
  }
}

TEST(OntologyLoader, EntitiesRelationshipsPropertiesAndRules) {
  LoadedOntology o = parse(R"({
    "@id": "http://x/onto/law", "version": "2.0", "@context": {"xsd": "http://www.w3.org/2001/XMLSchema#"},
    "entities": [
      {"@id": "http://x/Person", "neo4jLabels": ["Person", 3, "Human"], "rdfs:subClassOf": "Agent",
       "extractionRules": {"patterns": ["[A-Z][a-z]+ [A-Z][a-z]+", 7], "keywords": ["CEO"]},
       "properties": [
         {"@id": "http://x/age", "propertyType": "xsd:integer", "required": true, "default": null},
         {"rdfs:label": "nick", "propertyType": "XSD:STRING", "enum": []},
         {"@id": "born", "propertyType": "xsd:dateTime", "pattern": "\\d+", "rdfs:comment": "c"}]},
      {"@id": "other/Person", "extractionRules": {"patterns": ["P\\d+"]}}
    ],
    "relationships": [
      {"@id": "http://x/WORKS_FOR", "rdfs:domain": "Person", "rdfs:range": ["Org", 1], "cardinality": {"min": 1}},
      {"@id": "knows", "neo4jType": "KNOWS", "rdfs:domain": 4, "cardinality": {"min": -1, "max": 2.5}},
      {"@id": "empty", "cardinality": {}},
      {"@id": "wide", "cardinality": {"max": 4294967298}}
    ],
    "extractionPatterns": [
      {"pattern": "ACME", "extractAs": "ex:org:Company", "confidence": 0.95},
      {"pattern": "X", "extractAs": "Thing"},
      {"pattern": "Y"}
    ]})");
  EXPECT_EQ(o.domain, "onto");
  EXPECT_EQ(o.version, "2.0");
  EXPECT_TRUE(o.context.contains("xsd"));
  ASSERT_EQ(o.entities.size(), 1u);  // the later "Person" replaces the earlier
  const EntityDefinition& person = o.entities.at("Person");
  EXPECT_EQ(person.id, "other/Person");
  EXPECT_TRUE(person.neo4j_labels.empty());
  EXPECT_EQ(person.extraction_patterns, std::vector<std::string>{"P\\d+"});

  LoadedOntology first = parse(R"({"entities":[{"@id":"http://x/Person","neo4jLabels":["Person",3,"Human"],
      "properties":[{"@id":"http://x/age","propertyType":"xsd:integer","required":true,"default":null},
                    {"rdfs:label":"nick","propertyType":"XSD:STRING","enum":[]}]}]})");
  const EntityDefinition& p = first.entities.at("Person");
  EXPECT_EQ(p.neo4j_labels, (std::vector<std::string>{"Person", "Human"}));
  const PropertyDefinition& age = p.properties.at("age");
  EXPECT_EQ(age.property_type.kind, PropertyType::Kind::Integer);
  EXPECT_TRUE(age.required);
  ASSERT_TRUE(age.declared_default);
  EXPECT_TRUE(age.declared_default->is_null());
  const PropertyDefinition& nick = p.properties.at("nick");
  EXPECT_EQ(nick.property_type.kind, PropertyType::Kind::String);
  ASSERT_TRUE(nick.enum_values);
  EXPECT_TRUE(nick.enum_values->empty());

  const RelationshipDefinition& works = o.relationships.at("WORKS_FOR");
  EXPECT_EQ(works.neo4j_type, "WORKS_FOR");
  EXPECT_EQ(works.domain, std::vector<std::string>{"Person"});
  EXPECT_EQ(works.range, std::vector<std::string>{"Org"});
  ASSERT_TRUE(works.cardinality);
  EXPECT_EQ(works.cardinality->min, std::optional<std::uint32_t>(1));
  EXPECT_FALSE(works.cardinality->max);
  EXPECT_EQ(o.relationships.at("knows").neo4j_type, "KNOWS");
  EXPECT_TRUE(o.relationships.at("knows").domain.empty());
  EXPECT_FALSE(o.relationships.at("knows").cardinality);
  EXPECT_FALSE(o.relationships.at("empty").cardinality);
  EXPECT_EQ(o.relationships.at("wide").cardinality->max, std::optional<std::uint32_t>(2));

  // Both "Person" entries contribute their patterns, then the top-level rules.
  ASSERT_EQ(o.extraction_rules.size(), 4u);
  EXPECT_EQ(o.extraction_rules[0].pattern, "[A-Z][a-z]+ [A-Z][a-z]+");
  EXPECT_EQ(o.extraction_rules[1].pattern, "P\\d+");
  EXPECT_EQ(o.extraction_rules[2].entity_type, "Company");
  EXPECT_FLOAT_EQ(o.extraction_rules[2].confidence, 0.95f);
  EXPECT_EQ(o.extraction_rules[3].entity_type, "Thing");
  EXPECT_FLOAT_EQ(o.extraction_rules[3].confidence, 0.8f);
}

TEST(OntologyLoader, Failures) {
  EXPECT_EQ(error_of(R"({"entities":[{"name":"x"}]})"), "Invalid ontology structure: Entity missing @id");
  EXPECT_EQ(error_of(R"({"entities":[{"@id":5}]})"), "Invalid ontology structure: Entity missing @id");
  EXPECT_EQ(error_of(R"({"entities":["x"]})"), "Invalid ontology structure: Entity missing @id");
  EXPECT_EQ(error_of(R"({"relationships":[{}]})"), "Invalid ontology structure: Relationship missing @id");
  EXPECT_EQ(error_of(R"({"entities":[{"@id":"e","properties":[{"@id":3,"rdfs:label":"ok"}]}]})"),
            "Invalid ontology structure: Property missing identifier");
  EXPECT_EQ(error_of(R"({"relationships":[{"@id":"r","properties":[{}]}]})"),
            "Invalid ontology structure: Property missing identifier");
  const std::string truncated = error_of("{\n  \"@id\": \"x\",\n  \"entities\": [");
  EXPECT_EQ(truncated.rfind("Failed to parse JSON-LD: Invalid JSON: ", 0), 0u) << truncated;
  EXPECT_NE(truncated.find("line 3"), std::string::npos) << truncated;

  const fs::path dir = fs::temp_directory_path() / ("onto_load_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "bad.jsonld") << "\xff\xfe{}";
  JsonLdOntologyLoader loader{std::string(kOntologyBaseIri)};
  auto bad = loader.load((dir / "bad.jsonld").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, OntologyError::Kind::LoadFailed);
  EXPECT_EQ(bad.error().to_string().rfind("Failed to load ontology from " + (dir / "bad.jsonld").string() + ": ", 0), 0u);
  auto missing = loader.load((dir / "none.jsonld").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OntologyError::Kind::LoadFailed);
  fs::remove_all(dir);
}

TEST(OntologyLoader, BaseIri) {
  EXPECT_TRUE(is_valid_iri(kOntologyBaseIri));
  EXPECT_TRUE(std::string_view(kOntologyBaseIri).ends_with("/ontology/"));
  for (const char* bad : {"", "no-scheme", "1http://x", "http://a b", "http://x/<y>", "http://x/%zz"}) {
    EXPECT_FALSE(is_valid_iri(bad)) << bad;
  }
}

OntologyResult<std::string> register_text(OntologyManager& m, const std::string& text) {
  return m.validate_and_register(parse(text));
}

OntologyManager manager(OntologyValidationMode mode) {
  return OntologyManager(std::make_unique<JsonLdOntologyLoader>(std::string(kOntologyBaseIri)), mode);
}

TEST(OntologyValidation, StructuralChecksReportTheFirstOnly) {
  auto m = manager(OntologyValidationMode::Strict);
  auto r = register_text(m, R"({"@id":"x","version":"","domain":"","entities":[{"@id":"e","neo4jLabels":["E"]}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Validation failed: Ontology validation failed with 1 errors: Validation failed: Ontology must have a version");
  EXPECT_TRUE(m.ontologies().empty());
}

TEST(OntologyValidation, ModesRouteProblems) {
  // An empty identifier and one entity without IRI.
  const std::string text = R"({"@id":"","entities":[{"@id":"","neo4jLabels":["E"]}]})";
  auto strict = manager(OntologyValidationMode::Strict);
  auto r = register_text(strict, text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Ontology validation failed with 2 errors: Validation failed: Ontology must have a non-empty ID; "
            "Validation failed: Entity '' must have an IRI");

  LogCapture logs;
  auto lenient = manager(OntologyValidationMode::Lenient);
  auto ok = register_text(lenient, text);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "");
  EXPECT_EQ(lenient.ontologies().size(), 1u);
  auto warnings = logs.messages_at(vz::log::Level::Warn);
  EXPECT_EQ(warnings, std::vector<std::string>{"Ontology validation warning: Validation failed: Entity '' must have an IRI"});

  auto off = manager(OntologyValidationMode::Off);
  logs.clear();
  EXPECT_TRUE(register_text(off, R"({"@id":"","entities":[{"@id":"e","extractionRules":{"patterns":["("]}}]})"));
  EXPECT_TRUE(logs.messages_at(vz::log::Level::Warn).empty());
}

TEST(OntologyValidation, EntityRelationshipAndRuleChecks) {
  LogCapture logs;
  auto m = manager(OntologyValidationMode::Strict);
  auto r = register_text(m, R"({"@id":"o","entities":[
      {"@id":"e","neo4jLabels":["E"],"extractionRules":{"patterns":["(", "["]},
       "properties":[{"@id":"p","enum":["a","b"]}]}],
    "relationships":[
      {"@id":"r1","rdfs:domain":"e","rdfs:range":"e","cardinality":{"min":3,"max":1}},
      {"@id":"r2","neo4jType":"","rdfs:domain":"e","rdfs:range":"e"},
      {"@id":"r3","rdfs:domain":"e","rdfs:range":"e","cardinality":{"min":3}}]})");
  ASSERT_FALSE(r);
  const std::string t = r.error().text;
  EXPECT_NE(t.find("with 3 errors"), std::string::npos) << t;
  EXPECT_NE(t.find("Invalid regex pattern for entity 'e': "), std::string::npos) << t;
  EXPECT_EQ(t.find("Invalid regex pattern for entity 'e': missing ]"), std::string::npos) << t;  // first bad only
  EXPECT_NE(t.find("Relationship 'r1' has invalid cardinality: min (3) > max (1)"), std::string::npos) << t;
  EXPECT_NE(t.find("Relationship 'r2' must have a Neo4j type"), std::string::npos) << t;
  EXPECT_EQ(t.find("r3"), std::string::npos) << t;

  logs.clear();
  auto rules = register_text(m, R"({"@id":"o2","entities":[{"@id":"e"}],"extractionPatterns":[
      {"pattern":"a","extractAs":"e","confidence":1.0},{"pattern":"a","extractAs":"e","confidence":0.0},
      {"pattern":"a","extractAs":"e","confidence":1.5},{"pattern":"a","extractAs":"nobody"},
      {"pattern":"(","extractAs":"e"}]})");
  ASSERT_TRUE(rules);
  std::vector<std::string> expected = {
      "Entity 'e' has no Neo4j labels defined",
      "Ontology validation warning: Validation failed: Extraction rule confidence must be between 0.0 and 1.0, got 1.5",
      "Ontology validation warning: Validation failed: Extraction rule references unknown entity type 'nobody'",
  };
  auto warnings = logs.messages_at(vz::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(warnings.begin(), warnings.begin() + 3), expected);
  EXPECT_EQ(warnings[3].rfind("Ontology validation warning: Validation failed: Invalid regex pattern in extraction rule: ", 0), 0u);
}

TEST(OntologyValidation, Properties) {
  using K = PropertyType::Kind;
  auto prop = [](K kind, std::optional<Json> def, std::optional<std::vector<std::string>> enums = std::nullopt,
                 std::optional<std::string> pattern = std::nullopt) {
    PropertyDefinition p;
    p.name = "p";
    p.property_type.kind = kind;
    p.declared_default = std::move(def);
    p.enum_values = std::move(enums);
    p.pattern = std::move(pattern);
    return p;
  };
  auto check = [](const PropertyDefinition& p) {
    auto r = validate_property("p", p, "entity 'e'");
    return r ? std::string() : r.error().text;
  };
  EXPECT_EQ(check(prop(K::String, Json(3))), "Default value type mismatch for property 'p' in entity 'e'");
  EXPECT_EQ(check(prop(K::Date, Json("2024-01-01"))), "Default value type mismatch for property 'p' in entity 'e'");
  EXPECT_EQ(check(prop(K::String, Json(nullptr))), "Default value type mismatch for property 'p' in entity 'e'");
  EXPECT_EQ(check(prop(K::Decimal, Json(3))), "");
  EXPECT_EQ(check(prop(K::Boolean, Json(true))), "");
  EXPECT_EQ(check(prop(K::String, std::nullopt, std::vector<std::string>{"a", "b", "a"})),
            "Property 'p' in entity 'e' has duplicate enum value 'a'");
  EXPECT_EQ(check(prop(K::String, Json(1), std::vector<std::string>{}, "(")),
            "Property 'p' in entity 'e' has empty enum values");
  EXPECT_EQ(check(prop(K::String, std::nullopt, std::nullopt, "(")).rfind("Invalid regex pattern for property 'p' in entity 'e': ", 0), 0u);
  PropertyDefinition unnamed = prop(K::String, std::nullopt);
  unnamed.name = "";
  EXPECT_EQ(check(unnamed), "Property in entity 'e' must have a name");
}

TEST(OntologyValidation, LaterRegistrationsWin) {
  auto m = manager(OntologyValidationMode::Lenient);
  ASSERT_TRUE(register_text(m, R"({"@id":"one","entities":[{"@id":"a/E","neo4jLabels":["X"]}]})"));
  ASSERT_TRUE(register_text(m, R"({"@id":"two","entities":[{"@id":"b/E","neo4jLabels":["X"]}]})"));
  ASSERT_TRUE(register_text(m, R"({"@id":"two","relationships":[{"@id":"R"}]})"));
  EXPECT_EQ(m.entity_definitions().at("E").id, "b/E");
  EXPECT_EQ(m.entity_owners().at("E"), "two");
  EXPECT_EQ(m.relationship_owners().at("R"), "two");
  EXPECT_EQ(m.ontologies().size(), 2u);
}

TEST(OntologyValidation, StructureCheckOfTheLoader) {
  JsonLdOntologyLoader loader{std::string(kOntologyBaseIri)};
  auto first_problem = [&](const std::string& text) {
    auto r = loader.validate_structure(parse(text));
    return r ? std::string() : r.error().to_string();
  };
  EXPECT_EQ(first_problem(R"({"@id":""})"), "Validation failed: Ontology must have an ID");
  EXPECT_EQ(first_problem(R"({"@id":"x"})"), "Validation failed: Ontology must define at least one entity or relationship");
  EXPECT_EQ(first_problem(R"({"@id":"x","relationships":[{"@id":"r","neo4jType":""}]})"),
            "Validation failed: Relationship r must have a Neo4j type");
  EXPECT_EQ(first_problem(R"({"@id":"x","entities":[{"@id":"e","extractionRules":{"patterns":["("]}}]})")
                .rfind("Validation failed: Invalid regex pattern for entity e: ", 0),
            0u);
  EXPECT_EQ(first_problem(R"({"@id":"x","entities":[{"@id":"e"}]})"), "");
}

// Whether `text` holds a character that a record shows escaped (a control character, U+2028,
// U+2029) other than a line feed.
bool has_raw_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
        text.substr(i).starts_with("\u2028") || text.substr(i).starts_with("\u2029")) {
      return true;
    }
  }
  return false;
}

// The texts of an ontology that records and error texts quote (names, values, patterns) show
// their control characters escaped; the engine's message keeps only the line feeds of its layout.
TEST(OntologyValidation, QuotedTextsShowControlCharactersEscaped) {
  const std::string text = R"({"@id":"o\r","version":"1\u001b","domain":"d\u0085","entities":[
      {"@id":"E\u001b[2J","extractionRules":{"patterns":["\r(","a"]}},
      {"@id":"F","neo4jLabels":["L\u2028"],"properties":[{"@id":"p\t","enum":["v\u0007","v\u0007"]}]}],
    "relationships":[{"@id":"R\u0000","neo4jType":"T\r"}],
    "extractionPatterns":[{"pattern":"a","extractAs":"nobody\n"}]})";
  LogCapture logs;
  auto strict = manager(OntologyValidationMode::Strict);
  auto failed = register_text(strict, text);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(has_raw_control(failed.error().to_string())) << failed.error().to_string();
  logs.clear();
  auto lenient = manager(OntologyValidationMode::Lenient);
  ASSERT_TRUE(register_text(lenient, text));
  const LoadedOntology& o = lenient.ontologies().at("o\r");
  OntologyEntityProcessor processor({&o});
  auto structure = JsonLdOntologyLoader{std::string(kOntologyBaseIri)}.validate_structure(o);
  ASSERT_FALSE(structure);

  const std::string engine = "regex parse error:\n    \\r(\n      ^\nerror: unclosed group";
  EXPECT_EQ(structure.error().to_string(), "Validation failed: Invalid regex pattern for entity E\\u{1b}[2J: " + engine);
  const std::vector<std::string> warnings = {
      "Entity 'E\\u{1b}[2J' has no Neo4j labels defined",
      "Relationship 'R\\0' has no domain specified",
      "Relationship 'R\\0' has no range specified",
      "Ontology validation warning: Validation failed: Invalid regex pattern for entity 'E\\u{1b}[2J': " + engine,
      "Ontology validation warning: Validation failed: Property 'p\\t' in entity 'F' has duplicate enum value 'v\\u{7}'",
      "Ontology validation warning: Validation failed: Invalid regex pattern in extraction rule: " + engine,
      "Ontology validation warning: Validation failed: Extraction rule references unknown entity type 'nobody\\n'",
      "Failed to compile pattern '\\r(' for entity E\\u{1b}[2J",
      "Entity E\\u{1b}[2J has no Neo4j labels defined",
  };
  EXPECT_EQ(logs.messages_at(vz::log::Level::Warn), warnings);
  EXPECT_TRUE(logs.contains("Metadata: id=o\\r, version=1\\u{1b}, domain=d\\u{85}"));
  EXPECT_TRUE(logs.contains("name=F, neo4j_labels=[\"L\\u{2028}\"]"));
  EXPECT_TRUE(logs.contains("name=R\\0, neo4j_type=T\\r, domain=[], range=[]"));
  for (const std::string& message : logs.messages()) EXPECT_FALSE(has_raw_control(message)) << message;
}

std::vector<ExtractedEntity> extract(const std::vector<std::string>& ontologies, std::string_view text) {
  std::vector<LoadedOntology> loaded;
  for (const auto& o : ontologies) loaded.push_back(parse(o));
  std::vector<const LoadedOntology*> refs;
  for (const auto& o : loaded) refs.push_back(&o);
  return build_entity_processor(refs).extract_entities(text);
}

using Spans = std::vector<std::pair<size_t, size_t>>;

Spans spans(const OntologyPattern& p, std::string_view text) {
  Spans out;
  p.for_each_match(text, [&](size_t s, size_t e) {
    out.push_back({s, e});
    return true;
  });
  return out;
}

// Every match of the pattern in the text, as the processor takes them.
std::vector<std::string> matches(const std::string& pattern, const std::string& text,
                                 OntologyPattern::Flags flags = {}) {
  auto p = OntologyPattern::compile(pattern, flags);
  EXPECT_TRUE(p) << pattern << ": " << (p ? "" : p.error());
  std::vector<std::string> out;
  if (p) {
    for (auto [s, e] : spans(**p, text)) out.push_back(text.substr(s, e - s));
  }
  return out;
}

TEST(OntologyPatterns, WordDigitSpaceAndBoundaryOfAnyScript) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {R"(\w+ GmbH)", "Müller GmbH", {"Müller GmbH"}},
      {R"(\b\w+\b)", "Zürich", {"Zürich"}},
      {R"(\d+)", "٣٤ and 12", {"٣٤", "12"}},
      {R"(\b\d+\b)", "x٣ ٤٥", {"٤٥"}},
      {R"(\w+)", "nai\u0308ve_ok", {"nai\u0308ve_ok"}},  // a combining mark and a connector
      {R"(\w+)", "東京 Ⅻ ½", {"東京", "Ⅻ"}},  // a letter number is alphabetic, a fraction is not
      {R"(\w+)", "क\u094D\u200Dष", {"क\u094D\u200Dष"}},  // the join controls are word characters
      {R"(\W+)", "Zürich, Köln", {", "}},
      {R"(\s+)", "a\u3000b\u00a0c\u2028d", {"\u3000", "\u00a0", "\u2028"}},
      {R"(\S+)", "x\u2003y", {"x", "y"}},
      {R"(\bcat\b)", "écat ça cat", {"cat"}},
      {R"(\Bat)", "cat at", {"at"}},
      {R"([\w-]+)", "Jean-Émile!", {"Jean-Émile"}},
      {R"([^\W\d]+)", "ab12ü", {"ab", "ü"}},
      {R"([\W\d]+)", "ab12ü, ٣", {"12", ", ٣"}},
      {R"([^\s,]+)", "x\u3000y,z", {"x", "y", "z"}},
      // Script names by Script; Script_Extensions when asked for (the danda is shared by scripts).
      {R"(\p{Devanagari}+)", "नमस्ते।", {"नमस्ते"}},
      {R"(\p{scx=Devanagari}+)", "नमस्ते।", {"नमस्ते।"}},
      {R"(\p{Greek}+)", "Ωμέγα Omega", {"Ωμέγα"}},
      // Case folding is simple and applies to classes too.
      {R"((?i)\p{Lu}+)", "ılık", {"l", "k"}},
      {R"((?i)\p{Lt})", "Müller ǅ", {"ǅ"}},
      {R"((?i)straße)", "STRAẞE strasse", {"STRAẞE"}},
      // POSIX classes are ASCII.
      {R"([[:alpha:]]+)", "Müller", {"M", "ller"}},
      {R"([[:^digit:]]+)", "a٣1", {"a٣"}},
      // One match for a repetition whose parts may be empty.
      {R"((?:\d*|[A-Z])+)", "12AB3", {"12AB3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.text), c.found) << c.pattern << " on " << c.text;
  }
}

// The flags and their defaults: case-sensitive, "^" and "$" only at the ends of the text, "."
// not matching a line feed; each switched on by its flag or inline.
TEST(OntologyPatterns, Flags) {
  using F = OntologyPattern::Flags;
  struct Case {
    const char* pattern;
    F flags;
    const char* text;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"abc", {}, "ABC abc", {"abc"}},
      {"abc", {.case_insensitive = true}, "ABC abc", {"ABC", "abc"}},
      {"(?i)abc", {}, "ABC abc", {"ABC", "abc"}},
      {"(?i:a)b", {}, "AB Ab ab", {"Ab", "ab"}},
      {"(?-i)abc", {.case_insensitive = true}, "ABC abc", {"abc"}},
      {"^x", {}, "x\nx", {"x"}},
      {"x$", {}, "x\nx", {"x"}},
      {"c$", {}, "abc\n", {}},
      {"^x|x$", {.multi_line = true}, "x\nx", {"x", "x"}},
      {"(?m)^x", {}, "a\nx", {"x"}},
      {"(?m)c$", {}, "abc\n", {"c"}},
      {R"(\Ax|x\z)", {.multi_line = true}, "x\nx\nx", {"x", "x"}},
      {".+", {}, "ab\r\ncd", {"ab\r", "cd"}},
      {".+", {.dot_matches_new_line = true}, "ab\r\ncd", {"ab\r\ncd"}},
      {"(?s).+", {}, "ab\ncd", {"ab\ncd"}},
      {"[^x]+", {}, "a\nb", {"a\nb"}},  // a negated class does take a line feed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.text, c.flags), c.found) << c.pattern << " on " << c.text;
  }
}

// Empty matches: one per character boundary the pattern allows, none right after a match, none
// inside a character, and the iteration goes on past each one.
TEST(OntologyPatterns, EmptyMatchesAndIterationAfterThem) {
  struct Case {
    const char* pattern;
    const char* text;
    Spans found;
  };
  const Case cases[] = {
      {"z*", "ab", {{0, 0}, {1, 1}, {2, 2}}},
      {"z*", "", {{0, 0}}},
      {"a*", "baaa", {{0, 0}, {1, 4}}},        // nothing where "aaa" ended
      {"a*", "aab", {{0, 2}, {3, 3}}},         // before "b" is where a match ended; after it is not
      {"a*?", "aa", {{0, 0}, {1, 1}, {2, 2}}},  // lazy: empty each time, and the next starts further on
      {"x*", "é☃", {{0, 0}, {2, 2}, {5, 5}}},   // only between characters
      {R"(\B)", "a☃", {{4, 4}}},               // never inside the snowman's bytes
      {R"(\b)", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"|b", "abc", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},  // leftmost-first: the empty branch wins
      {"b|", "abc", {{0, 0}, {1, 2}, {3, 3}}},
      {"$", "ab", {{2, 2}}},
      // An assertion at the start of a later match sees the text before it, also a non-ASCII
      // character; an end of text after a final line feed is also a line start.
      {R"(é|\bx)", "éx", {{0, 2}}},
      {R"(\b$)", "Ω", {{2, 2}}},
      {R"(\d+|\b,)", "1,2,3", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {R"(\w+|\b-)", "ab-cd", {{0, 2}, {2, 3}, {3, 5}}},
      {R"(^z*y|y)", "yzzy", {{0, 1}, {3, 4}}},
      {R"(\Az*y|y)", "yzzy", {{0, 1}, {3, 4}}},
      {R"($(?m:^))", "a\n", {{2, 2}}},
  };
  for (const Case& c : cases) {
    auto p = OntologyPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(spans(**p, c.text), c.found) << c.pattern << " on " << c.text;
  }
}

TEST(OntologyPatterns, CompileErrorsAreTheEnginesMessages) {
  struct Case {
    const char* pattern;
    const char* message_part;
  };
  const Case cases[] = {
      {"(", "unclosed group"},
      {"a{2,1}", "invalid repetition count range"},
      {"(?=a)", "look-around, including look-ahead and look-behind, is not supported"},
      {"(?<!a)b", "look-around"},
      {R"((a)\1)", "backreferences are not supported"},
      {R"(\C)", "unrecognized escape sequence"},
      {R"(\Qa.b\E)", "unrecognized escape sequence"},
      {R"(\p{NoSuchScript})", "Unicode property not found"},
      {R"((?-u:\xFF))", "pattern can match invalid UTF-8"},
      {"[[:alpha:]", "unclosed character class"},
      {R"(\w{100000})", "exceeds size limit"},
  };
  for (const Case& c : cases) {
    auto p = OntologyPattern::compile(c.pattern);
    ASSERT_FALSE(p) << c.pattern;
    EXPECT_NE(p.error().find(c.message_part), std::string::npos) << c.pattern << ": " << p.error();
  }
  // The whole message, as the engine writes it.
  auto p = OntologyPattern::compile("a(b");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "regex parse error:\n    a(b\n     ^\nerror: unclosed group");
}

// What `calls` write to the process's stderr (file descriptor 2) meanwhile.
std::string stderr_during(const std::function<void()>& calls) {
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(file), 2);
  calls();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(file);
  return out;
}

// A panic in the engine is the caller's error and prints nothing, even with backtraces asked for.
TEST(OntologyPatterns, APanicInTheEngineIsAnErrorThatPrintsNothing) {
  setenv("RUST_BACKTRACE", "full", 1);
  std::vector<std::string> messages;
  const std::string printed = stderr_during([&] {
    for (int i = 0; i < 2; ++i) {
      char* error = nullptr;
      size_t error_len = 0;
      EXPECT_EQ(vz_regex_compile("a", 1, VZ_REGEX_PANIC, &error, &error_len), nullptr);
      messages.emplace_back(error, error_len);
      vz_regex_error_free(error, error_len);
    }
    // The engine is whole after them.
    EXPECT_EQ(matches("a\\\n", "a\n"), std::vector<std::string>{"a\n"});
  });
  EXPECT_EQ(messages, std::vector<std::string>(2, "the pattern engine failed"));
  EXPECT_EQ(printed, "");
}

// A backslash before an ASCII character other than a letter, a digit, `<` or `>` is that
// character, inside classes and out, with `(?x)` too; the others stay refused.
TEST(OntologyPatterns, EscapedPunctuationIsTheCharacter) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {R"(https?:\/\/\w+\.com)", "see https://example.com now", {"https://example.com"}},
      {R"(\"\w+\")", R"(er sagte "Hallo" und)", {"\"Hallo\""}},
      {R"(\w+\@\w+\.\w+)", "mail a@b.de", {"a@b.de"}},
      {R"(\d+\,\d+)", "3,50 und 12,5", {"3,50", "12,5"}},
      {R"(a\ b)", "a b ab", {"a b"}},
      {R"([\,\/]+)", "a,/b,c", {",/", ","}},
      {R"(\!\%\'\:\=\;\_\`\")", R"(x!%':=;_`"y)", {R"(!%':=;_`")"}},
      {R"(Preis\ \(netto\)\:\ 12\,50)", "Preis (netto): 12,50 EUR", {"Preis (netto): 12,50"}},
      {R"([\!-\/]+)", "a!\"#/b", {"!\"#/"}},        // a range between two such escapes
      {R"([^\:\s]+)", "a:b c", {"a", "b", "c"}},
      {R"(\\\:)", R"(a\:b)", {R"(\:)"}},           // an escaped backslash, then an escaped colon
      {R"(\\)", R"(a\b)", {R"(\)"}},
      {"a\\\tb", "a\tb", {"a\tb"}},                  // a backslash before a tab
      {"a\\\nb", "a\nb", {"a\nb"}},                  // and before a line feed
      {R"((?i)\:A)", ":a", {":a"}},
      {R"(\.\*\+\?\(\)\[\]\{\}\|\^\$\#\&\-\~)", "x.*+?()[]{}|^$#&-~", {".*+?()[]{}|^$#&-~"}},
      // With (?x) white space is left out, `\ ` is a space, and a comment runs to the line's
      // end: also after a backslash there, whose line feed still ends the comment.
      {"(?x) a \\: b  # it\\'s a \\: \\\n c", "a:bc", {"a:bc"}},
      {"(?x) a \\ b", "a b ab", {"a b"}},
      {"(?x) a \\\n b", "a\nb", {"a\nb"}},
      {"(?x: \\, [\\ \\;] )x", ", x,;x", {", x", ",;x"}},
      // Backslashes before line feeds, escapes and in comments, where a `#` on the line may or
      // may not begin one: the parser tells.
      {"[\\\n\\:]+", "a:\n:b", {":\n:"}},
      {"(?x) a \\# \\\n b # note \\\n c", "a#\nbc", {"a#\nbc"}},
      {"(?x:a)#\\\n", "a#\n", {"a#\n"}},
      {"(?x)\\p{ L # a letter \\\n }\\\n", "x\ny", {"x\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.text), c.found) << c.pattern << " on " << c.text;
  }
  // Escapes the engine does not know stay refused with its message.
  for (const char* pattern : {R"(\<)", R"(\>)", R"(\Qa.b\E)", R"(\y)", R"(\e)", R"(\C)", R"([\<])", R"(\é)"}) {
    auto p = OntologyPattern::compile(pattern);
    ASSERT_FALSE(p) << pattern;
    EXPECT_NE(p.error().find("error: unrecognized escape sequence"), std::string::npos) << pattern << ": " << p.error();
  }
  // A message about a pattern with such escapes shows the pattern as written, marked where the
  // engine stopped.
  struct Refused {
    const char* pattern;
    std::string message;
  };
  // The parser's message about a pattern of several lines.
  auto lines = [](const std::string& notated, const std::string& error) {
    const std::string divider(79, '~');
    return "regex parse error:\n" + divider + "\n" + notated + divider + "\nerror: " + error;
  };
  const Refused refused[] = {
      {R"(\:\<)", "regex parse error:\n    \\:\\<\n      ^^\nerror: unrecognized escape sequence"},
      {R"(\/(\w+)", "regex parse error:\n    \\/(\\w+\n      ^\nerror: unclosed group"},
      {R"([\:-\!])", "regex parse error:\n    [\\:-\\!]\n     ^^^^^\n"
                     "error: invalid character class range, the start must be <= the end"},
      {"a\\:\n(", lines("1: a\\:\n2: (\n   ^\n", "unclosed group")},
      // Escaped line feeds before such escapes: the positions are those of the pattern as written.
      {"\\\n\\:(", lines("1: \\\n2: \\:(\n     ^\n", "unclosed group")},
      {"[\\\n\\:-\\!]", lines("1: [\\\n2: \\:-\\!]\n   ^^^^^\n", "invalid character class range, the start must be <= the end")},
      {"(?x) a # c \\\n \\: (", lines("1: (?x) a # c \\\n2:  \\: (\n       ^\n", "unclosed group")},
      {"(?x)\\#\\\n\\:(", lines("1: (?x)\\#\\\n2: \\:(\n     ^\n", "unclosed group")},
      {"(?x:a)#\\\n\\:(", lines("1: (?x:a)#\\\n2: \\:(\n     ^\n", "unclosed group")},
      // A `#` on the line of such a backslash in a refused pattern: a comment only where the
      // flags in force at that place leave out white space (groups restore them), also within a
      // class, a counted repetition or the name of a Unicode class.
      {"#\\\n#\\\n(?x)(", lines("1: #\\\n2: #\\\n3: (?x)(\n       ^\n", "unclosed group")},
      {"(?x)(?-x)#\\\n#\\\n(", lines("1: (?x)(?-x)#\\\n2: #\\\n3: (\n   ^\n", "unclosed group")},
      {"(?x)(?-x:#\\\n)#\\\n\\:(", lines("1: (?x)(?-x:#\\\n2: )#\\\n3: \\:(\n     ^\n", "unclosed group")},
      {"(?x)[a # ]\\\n ] ( \n)(", lines("1: (?x)[a # ]\\\n2:  ] ( \n3: )(\n    ^\n", "unclosed group")},
      {"(?x)a{ 2 # two \\\n }#\\\n\\:(", lines("1: (?x)a{ 2 # two \\\n2:  }#\\\n3: \\:(\n     ^\n", "unclosed group")},
      {"(?x)\\p{ L # a letter \\\n }#\\\n\\:(",
       lines("1: (?x)\\p{ L # a letter \\\n2:  }#\\\n3: \\:(\n     ^\n", "unclosed group")},
  };
  for (const Refused& r : refused) {
    auto p = OntologyPattern::compile(r.pattern);
    ASSERT_FALSE(p) << r.pattern;
    EXPECT_EQ(p.error(), r.message);
  }
}

// Counted repetitions of Unicode classes, whose automata are several MiB, compile and match, with
// and without assertions about the text before them; a pattern above the bound is refused.
TEST(OntologyPatterns, CountedUnicodeClasses) {
  const std::string word100(100, 'x');
  const std::string letters200 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "äb";
    return s;
  }();
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {R"(\w{1,100})", "Grüße, " + word100 + "y", {"Grüße", word100, "y"}},
      {R"(\w{100})", "kurz " + word100 + "yz", {word100}},
      {R"(\pL{200})", "ab " + letters200 + "!", {letters200}},
      {R"((?i)\w{100})", "ß " + word100, {word100}},
      {R"([\p{L}\p{N}]{1,60}@\w{1,40})", "an jürgen2@Müller-weiß", {"jürgen2@Müller"}},
      {R"(\b\w{1,100}\b)", "Grüße, " + word100 + "y " + word100 + " z", {"Grüße", word100, "z"}},
      {R"(\b\pL{200}\b)", "ab " + letters200 + "!", {letters200}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.text), c.found) << c.pattern;
  }
  // 50,000 words in one alternation; the first that matches is taken.
  std::string alternation;
  for (int i = 0; i < 50000; ++i) alternation += fmt::format("{}wort{}", i ? "|" : "", i);
  EXPECT_EQ(matches(alternation, "ein wort49999 und wort7x"), (std::vector<std::string>{"wort4", "wort7"}));
  EXPECT_EQ(matches(R"(\b(?:)" + alternation + R"()\b)", "ein wort49999 und wort7x"),
            (std::vector<std::string>{"wort49999"}));
  // The bound lies where the engine puts it: the largest of its kind compiles, one more is refused.
  EXPECT_TRUE(OntologyPattern::compile(R"(\pL{339})"));
  auto too_large = OntologyPattern::compile(R"(\pL{340})");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "Compiled regex exceeds size limit of 33554432 bytes.");
}

using Compiled = std::unique_ptr<VzRegex, void (*)(VzRegex*)>;

// A pattern through the C interface; with VZ_REGEX_REFERENCE, searched by the engine's own
// iteration with its exact engines alone. Null when it does not compile.
Compiled compile_c(const std::string& pattern, std::uint32_t flags) {
  char* error = nullptr;
  size_t error_len = 0;
  Compiled re(vz_regex_compile(pattern.data(), pattern.size(), flags, &error, &error_len), vz_regex_free);
  vz_regex_error_free(error, error_len);
  return re;
}

Spans c_spans(const VzRegex* re, std::string_view text) {
  Spans out;
  auto add = [](void* ctx, size_t s, size_t e) {
    static_cast<Spans*>(ctx)->push_back({s, e});
    return 0;
  };
  EXPECT_EQ(vz_regex_for_each_match(re, text.data(), text.size(), add, &out), 0);
  return out;
}

// Of the engine's literal searches only its automaton for an alternation of many plain words is
// used, which keeps their order: the others take wrong matches (their literals in the wrong order,
// the first literal that ends the text rather than the longest, a match that begins earlier and
// ends later missed). Each pattern finds what it means, and so does the reference that the
// generated comparisons take, so that they compare with engines that search for no literals.
TEST(OntologyPatterns, LiteralsAndWordLists) {
  std::string words;  // w0 to w39: "w1" comes before "w10"
  for (int i = 0; i < 40; ++i) words += fmt::format("{}w{}", i ? "|" : "", i);
  struct Case {
    std::string pattern;
    std::string text;
    Spans found;
  };
  const Case cases[] = {
      {"(?:ab|a)(?:b|c)", "abc", {{0, 3}}},
      {"(?:a|ab)(?:c|bcd)", "abcd", {{0, 4}}},
      {"(?:c|bc)$", "bc", {{0, 2}}},
      {"a[^!]*! GmbH|b GmbH", "a b GmbH ! GmbH", {{0, 15}}},
      {"(?x) a b  # a comment at the end", "ab", {{0, 2}}},
      {words, "w1 w10 w39x", {{0, 2}, {3, 5}, {7, 9}}},
      {"((?:" + words + "))", "w1 w10 w39x", {{0, 2}, {3, 5}, {7, 9}}},
      {R"(\b(?:)" + words + R"()\b)", "w1 w10 w39x", {{0, 2}, {3, 6}}},
  };
  for (const Case& c : cases) {
    for (std::uint32_t flags : {0u, unsigned{VZ_REGEX_REFERENCE}}) {
      Compiled re = compile_c(c.pattern, flags);
      ASSERT_TRUE(re) << c.pattern;
      EXPECT_EQ(c_spans(re.get(), c.text), c.found) << c.pattern.substr(0, 40) << " with flags " << flags;
    }
  }
}

TEST(OntologyPatterns, StoppingFaultsAndOddText) {
  auto p = OntologyPattern::compile(R"(\w+)");
  ASSERT_TRUE(p);
  // The callback ends the iteration, or throws: what it threw comes out of the engine's frames.
  Spans first;
  (*p)->for_each_match("one two three", [&](size_t s, size_t e) {
    first.push_back({s, e});
    return false;
  });
  EXPECT_EQ(first, (Spans{{0, 3}}));
  EXPECT_THROW((*p)->for_each_match("one", [](size_t, size_t) -> bool { throw std::runtime_error("full"); }),
               std::runtime_error);
  // Text that is not UTF-8 is searched in its valid parts; a NUL is a character like any other.
  EXPECT_EQ(spans(**p, std::string_view("ab\xFF" "cd\xC3", 6)), (Spans{{0, 2}, {3, 5}}));
  EXPECT_EQ(matches("a.b", std::string("a\0b", 3)), std::vector<std::string>{std::string("a\0b", 3)});
  EXPECT_EQ(spans(**p, std::string_view()), Spans{});
}

// One compiled pattern searched by several threads at once finds the same matches in each.
TEST(OntologyPatterns, ConcurrentSearches) {
  auto p = OntologyPattern::compile(R"(\b\p{Lu}\w+ (?:GmbH|AG)\b)");
  ASSERT_TRUE(p);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += i % 3 ? "die Müller GmbH und " : "Öl AG, ";
  const Spans expected = spans(**p, text);
  ASSERT_EQ(expected.size(), 2000u);
  std::vector<Spans> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) got[t] = spans(**p, text);
    });
  }
  for (auto& t : threads) t.join();
  for (const Spans& s : got) EXPECT_EQ(s, expected);
}

// Patterns with assertions about the text before a position are searched by the engine's exact
// engines over windows of the text, from where the pattern without them finds a match; the others
// by all its engines: the same spans as the engine's own iteration with its exact engines alone,
// over generated patterns and texts of several scripts. Texts of a few characters, of some
// hundred (windows end inside them), and now and then of some thousand bytes with long runs of
// one character (searches that need more than a window). A repeated group always takes a
// character: where a pass through it may take none, the engine's own engines differ among
// themselves (`(?:(?m:$)|\W)+` before a final line feed). Some patterns are made of lists of
// plain words (alone or in a group, between word boundaries, one after another, before the
// end), mostly of the letters "a" and "b", half of them searched in texts of "a", "b" and "A"
// alone, where the engine's literal searches would find many matches.
TEST(OntologyPatterns, SameMatchesAsTheExactEngines) {
  std::mt19937 rng(41);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::string> taking = {
      R"(\w)", R"(\W)", R"(\d)", R"(\s)", ".", "a", "ü", "ß", "Ω", "ı", "東", "-", " ", "[a-zü]", R"([^\w\s])",
      R"(\p{Greek})", R"(\p{Lu})", "(?:ab|a)", "(?:b|ab)", "(?:a|ab|b)", R"(\w+)", "a+", R"(\pL{2,})"};
  const std::vector<std::string> empty = {R"(\b)", R"(\B)", "^", "$", "(?m:^)", "(?m:$)", R"(\A)", R"(\z)",
                                          R"((?-u:\b))", R"((?-u:\B))", "x*"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    switch (pick(depth > 2 ? 3 : 7)) {
      case 0: return empty[pick(empty.size())];
      case 3: return gen(depth + 1) + gen(depth + 1) + gen(depth + 1);
      case 4: return "(?:" + gen(depth + 1) + "|" + gen(depth + 1) + ")";
      case 5: {
        const char* reps[] = {"*", "+", "?", "*?", "+?", "{2}", "{1,3}", "{0,5}", "{2,}"};
        return "(" + gen(depth + 1) + taking[pick(taking.size())] + ")" + reps[pick(std::size(reps))];
      }
      case 6: return gen(depth + 1) + gen(depth + 1);
      default: return taking[pick(taking.size())];
    }
  };
  const char* alphabet[] = {"a", "b", "A", "0", " ", "-", "_", "\n", "ü", "ß", "Ω", "ı", "٣", "東", "\u200D",
                            "\U0001F600", "\u0301", "\xFF", "\x80"};
  // Of the first `symbols` of the alphabet.
  auto text_of = [&](size_t bytes, size_t symbols) {
    std::string text;
    while (text.size() < bytes) {
      const char* symbol = alphabet[pick(symbols)];
      for (size_t n = pick(5) == 0 ? 1 + pick(bytes / 3 + 1) : 1; n > 0; --n) text += symbol;
    }
    return text;
  };
  // Up to `most` words of one to three letters (more than 32 are searched for by their words).
  auto word_list = [&](size_t most) {
    std::string list;
    for (size_t n = 1 + pick(most); n > 0; --n) {
      if (!list.empty()) list += '|';
      for (size_t k = 1 + pick(3); k > 0; --k) list += alphabet[pick(pick(4) == 0 ? 9 : 2)];
    }
    return list;
  };
  int compared = 0, long_texts = 0;
  for (int i = 0; i < 1800; ++i) {
    std::string pattern;
    switch (i % 12) {
      case 0: pattern = pick(2) ? word_list(60) : "(?:" + word_list(60) + ")"; break;
      case 1: pattern = R"(\b(?:)" + word_list(60) + R"()\b)"; break;
      case 2: pattern = "(?:" + word_list(4) + ")(?:" + word_list(4) + ")"; break;
      case 3: pattern = "(?:" + word_list(4) + ")$"; break;
      default: pattern = gen(0);
    }
    const size_t symbols = i % 12 < 4 && pick(2) == 0 ? 3 : std::size(alphabet);
    const std::uint32_t flags = pick(4) == 0 ? VZ_REGEX_CASE_INSENSITIVE : pick(4) == 0 ? VZ_REGEX_MULTI_LINE : 0;
    Compiled fast = compile_c(pattern, flags);
    if (!fast) continue;
    Compiled plain = compile_c(pattern, flags | VZ_REGEX_REFERENCE);
    ASSERT_TRUE(plain) << pattern;
    for (int j = 0; j < 14; ++j) {
      const bool long_text = j == 13 && i % 8 == 0;
      const std::string text = text_of(long_text ? 3000 : j < 10 ? pick(24) : 100 + pick(400), symbols);
      ASSERT_EQ(c_spans(fast.get(), text), c_spans(plain.get(), text)) << pattern << " on \"" << text << "\"";
      ++compared;
      long_texts += long_text;
    }
  }
  EXPECT_GT(compared, 15000);
  EXPECT_GT(long_texts, 100);
}

TEST(OntologyPatterns, HitsCarryByteOffsets) {
  const std::string onto = R"({"@id":"o","entities":[{"@id":"o/Company","extractionRules":{"patterns":["\\b\\w+ GmbH\\b"]}}]})";
  auto hits = extract({onto}, "Die Müller GmbH zahlt.");
  ASSERT_EQ(hits.size(), 1u);  // the entity pattern and its derived rule give one hit after overlaps
  EXPECT_EQ(hits[0].text, "Müller GmbH");
  EXPECT_EQ(hits[0].start, 4u);
  EXPECT_EQ(hits[0].end, 16u);
}

// Texts on which a backtracking engine runs away: every match is found, nothing is warned about.
TEST(OntologyPatterns, HostileTextsGiveEveryMatch) {
  LogCapture logs;
  const std::string onto = R"({"@id":"o","entities":[{"@id":"o/E"}],"extractionPatterns":[
      {"pattern":"(a|aa)+$","extractAs":"E"},{"pattern":"\\w+ GmbH","extractAs":"E"}]})";
  auto hits = extract({onto}, "ok " + std::string(80, 'a') + "!");
  EXPECT_TRUE(hits.empty());
  hits = extract({onto}, "ok " + std::string(300000, 'a') + "a");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].start, 3u);
  EXPECT_EQ(hits[0].end, 300004u);
  hits = extract({onto}, std::string(300000, 'w') + " GmbH");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].end, 300005u);
  EXPECT_TRUE(logs.messages_at(vz::log::Level::Warn).empty());
}

TEST(OntologyEntities, PatternAndKeywordHits) {
  const std::string onto = R"({"@id":"o","entities":[{"@id":"o/Person",
      "extractionRules":{"patterns":["[A-Z][a-z]+ [A-Z][a-z]+"],"keywords":["DIRECTOR"]}}]})";
  const std::string text = "Yes, Jane Doe met the director today.";
  auto hits = extract({onto}, text);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].text, "Jane Doe");
  EXPECT_EQ(hits[0].start, 5u);
  EXPECT_EQ(hits[0].end, 13u);
  EXPECT_FLOAT_EQ(hits[0].confidence, 0.8f);
  EXPECT_EQ(hits[0].source, "ontology:Person");
  EXPECT_EQ(hits[0].entity_type.debug(), "Custom(\"Person\")");
  EXPECT_EQ(hits[0].properties, (JsonMap{{"ontology_type", "Person"}}));
  EXPECT_EQ(hits[0].id.size(), 36u);
  EXPECT_EQ(hits[1].text, "director");
  EXPECT_EQ(hits[1].start, text.find("director"));
  EXPECT_FLOAT_EQ(hits[1].confidence, 0.7f);
  EXPECT_EQ(hits[1].source, "ontology:keyword:Person");
  EXPECT_EQ(hits[1].properties, (JsonMap{{"extraction_method", "keyword"}, {"ontology_type", "Person"}}));
  EXPECT_NE(hits[0].id, hits[1].id);
}

TEST(OntologyEntities, KeywordWordBoundaries) {
  const std::string onto = R"({"@id":"o","entities":[{"@id":"K","extractionRules":{"keywords":["cat"]}}]})";
  struct Case {
    const char* text;
    std::optional<std::uint64_t> start;
  };
  const Case cases[] = {
      {"concatenate; then cat", std::nullopt},  // only the first occurrence counts
      {"cat2 cat", std::nullopt},
      {"\xC3\xA9" "cat", std::nullopt},         // an accented letter before it
      {"(cat)", 1},
      {"\xC3\xA9 cat", 3},                      // byte offsets
      {"CAT", 0},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hits = extract({onto}, c.text);
    if (!c.start) {
      EXPECT_TRUE(hits.empty()) << c.text;
    } else {
      ASSERT_EQ(hits.size(), 1u) << c.text;
      EXPECT_EQ(hits[0].start, *c.start) << c.text;
      EXPECT_EQ(hits[0].end, *c.start + 3) << c.text;
    }
  }
  // An empty keyword: an empty hit at 0 when the text is empty or starts with a non-alphanumeric.
  const std::string empty_kw = R"({"@id":"o","entities":[{"@id":"K","extractionRules":{"keywords":[""]}}]})";
  EXPECT_EQ(extract({empty_kw}, "").size(), 1u);
  EXPECT_EQ(extract({empty_kw}, " x").size(), 1u);
  EXPECT_TRUE(extract({empty_kw}, "x").empty());
}

TEST(OntologyEntities, OverlapResolution) {
  // The pattern and keyword start at the same offset: the pattern (0.8) stays.
  const std::string same = R"({"@id":"o","entities":[{"@id":"A","extractionRules":{"patterns":["Big Co"],"keywords":["big"]}}]})";
  auto hits = extract({same}, "Big Co");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, "Big Co");

  // Overlapping at different offsets: the later one replaces only with a strictly higher confidence.
  const std::string rules = R"({"@id":"o","entities":[{"@id":"A"},{"@id":"B"}],"extractionPatterns":[
      {"pattern":"abc","extractAs":"A","confidence":0.5},{"pattern":"cde","extractAs":"B","confidence":0.9},
      {"pattern":"xy","extractAs":"A","confidence":0.9},{"pattern":"yz","extractAs":"B","confidence":0.9},
      {"pattern":"12","extractAs":"A"},{"pattern":"34","extractAs":"B"},
      {"pattern":"q","extractAs":"Nobody"}]})";
  hits = extract({rules}, "abcde xyz 1234 q");
  std::vector<std::string> texts;
  for (auto& h : hits) texts.push_back(h.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"cde", "xy", "12", "34"}));
}

TEST(OntologyEntities, BuildingRules) {
  LogCapture logs;
  // Entity patterns come twice (entity and derived rule); an invalid one is warned about once,
  // for the entity (the derived rule is dropped silently).
  const std::string one = R"({"@id":"one","entities":[{"@id":"E","extractionRules":{"patterns":["(", "a+"]}}]})";
  const std::string two = R"({"@id":"two","entities":[{"@id":"E","extractionRules":{"patterns":["b+"]}}]})";
  std::vector<LoadedOntology> loaded = {parse(one), parse(two)};
  std::vector<const LoadedOntology*> refs = {&loaded[0], &loaded[1]};
  OntologyEntityProcessor p(refs);
  auto warnings = logs.messages_at(vz::log::Level::Warn);
  EXPECT_EQ(warnings, std::vector<std::string>{"Failed to compile pattern '(' for entity E"});
  // Only the second ontology's entity pattern, followed by its rule pattern.
  ASSERT_EQ(p.entity_patterns().at("E").size(), 2u);
  EXPECT_EQ(p.entity_patterns().at("E")[0].regex->pattern(), "b+");
  EXPECT_EQ(p.entity_patterns().at("E")[1].regex->pattern(), "b+");
  EXPECT_TRUE(p.extract_entities("aaa").empty());

  // A pattern that matches the empty string gives empty hits; the derived copy is not removed.
  const std::string star = R"({"@id":"o","entities":[{"@id":"S","extractionRules":{"patterns":["z*"]}}]})";
  auto hits = extract({star}, "ab");
  EXPECT_EQ(hits.size(), 6u);  // offsets 0, 1, 2 from each copy
  EXPECT_TRUE(extract({}, "anything").empty());
}

}  // namespace
}  // namespace vz::documents
