// JSON-LD ontologies: lenient loading, validation by mode with registration, the entity
// processor's pattern and keyword hits with overlap resolution, and the Unicode-aware patterns.
#include "config_log_capture.h"
#include "documents/ontology.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <random>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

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

std::vector<ExtractedEntity> extract(const std::vector<std::string>& ontologies, std::string_view text) {
  std::vector<LoadedOntology> loaded;
  for (const auto& o : ontologies) loaded.push_back(parse(o));
  std::vector<const LoadedOntology*> refs;
  for (const auto& o : loaded) refs.push_back(&o);
  return build_entity_processor(refs).extract_entities(text);
}

// Every match of the pattern in the text, as the processor takes them.
std::vector<std::string> matches(const std::string& pattern, const std::string& text) {
  auto p = OntologyPattern::compile(pattern);
  EXPECT_TRUE(p) << pattern << ": " << (p ? "" : p.error());
  std::vector<std::string> out;
  SearchBudget budget(text.size());
  size_t pos = 0;
  size_t s = 0;
  size_t e = 0;
  while (p && pos <= text.size() && (*p)->find(text, pos, s, e, budget) == OntologyPattern::Search::Found) {
    out.push_back(text.substr(s, e - s));
    pos = e > s ? e : s + 1;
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
      {R"(\w+)", "東京 Ⅻ", {"東京"}},  // a letter number is no word character
      {R"(\W+)", "Zürich, Köln", {", "}},
      {R"(\s+)", "a\u3000b\u00a0c\u2028d", {"\u3000", "\u00a0", "\u2028"}},
      {R"(\S+)", "x\u2003y", {"x", "y"}},
      {R"(\bcat\b)", "écat ça cat", {"cat"}},
      {R"(\Bat)", "cat at", {"at"}},
      {R"([\w-]+)", "Jean-Émile!", {"Jean-Émile"}},
      {R"([^\W\d]+)", "ab12ü", {"ab", "ü"}},
      {R"([\W\d]+)", "ab12ü, ٣", {"12", ", ٣"}},
      {R"([^\s,]+)", "x\u3000y,z", {"x", "y", "z"}},
      // What stays as it was: POSIX classes are ASCII, and RE2's rules for "$", "^" and ".".
      {R"([[:alpha:]]+)", "Müller", {"M", "ller"}},
      {R"(c$)", "abc\n", {}},
      {R"((?m)^x)", "a\nx", {"x"}},
      {R"(.+)", "ab\r\ncd", {"ab\r", "cd"}},
      {R"(\QÜ.\E+)", "Ü..", {"Ü.."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.text), c.found) << c.pattern << " on " << c.text;
  }
}

TEST(OntologyPatterns, HitsCarryByteOffsets) {
  const std::string onto = R"({"@id":"o","entities":[{"@id":"o/Company","extractionRules":{"patterns":["\\b\\w+ GmbH\\b"]}}]})";
  auto hits = extract({onto}, "Die Müller GmbH zahlt.");
  ASSERT_EQ(hits.size(), 1u);  // the entity pattern and its derived rule give one hit after overlaps
  EXPECT_EQ(hits[0].text, "Müller GmbH");
  EXPECT_EQ(hits[0].start, 4u);
  EXPECT_EQ(hits[0].end, 16u);
}

// On ASCII text the patterns find what RE2 found, over generated patterns of every construct the
// ontologies may use. Left out, as the engines differ there (and RE2 is the odd one): an
// assertion or an optional part alone in a repeated group (RE2 repeats after an empty pass) and
// case-insensitive parts switched on or off inside a pattern (RE2 drops the flag when it merges
// alternatives).
TEST(OntologyPatterns, SameMatchesAsRe2OnAsciiText) {
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  const std::vector<std::string> atoms = {
      "a", "b", "A", "0", "_", " ", ".", R"(\w)", R"(\W)", R"(\d)", R"(\D)", R"(\s)", R"(\S)", R"(\b)", R"(\B)",
      R"(\b\w)", R"(\B\d+)", R"(\b\d{0,2})", R"(\b\w{1})", R"(\b\d*)", R"(\B\w?)", "^*", "(?m)$?", R"(\z+)",
      "^", "$", R"(\A)", R"(\z)", "[ab]", "[^a]", "[a-c0-9]", R"([\w-])", R"([^\w])", R"([\W])", R"([a\W])",
      R"([^a\W])", R"([\d_])", "[[:alpha:]]", "[[:^digit:]]", "[[:space:]x]", "[[:word:]]", R"(\x41)", R"(\101)",
      R"(\n)", R"(\.)", R"(\Qa.b\E)", R"(\Q\\\E)", R"(\pL)", R"(\p{Lu})", R"(\PN)", R"([\s\S])", R"(\t)", R"(\-)",
      "[]a]", "[^]a]", "[a-]", R"(\v)", "(?m)^", "(?m)$", "(?s).", "(?U)a+", R"(\C)", R"(\P{Lu})", R"([\p{Ll}x])"};
  auto may_be_empty = [](const std::string& a) {
    return a == R"(\b)" || a == R"(\B)" || a == "^" || a == "$" || a == R"(\A)" || a == R"(\z)" || a == "(?m)^" ||
           a == "(?m)$" || a == R"(\b\d{0,2})" || a == R"(\b\d*)" || a == R"(\B\w?)" || a == "^*" || a == "(?m)$?" ||
           a == R"(\z+)";
  };
  std::function<std::string(int, bool)> gen = [&](int depth, bool in_loop) -> std::string {
    switch (pick(depth > 2 ? 3 : 7)) {
      case 3: return gen(depth + 1, in_loop) + gen(depth + 1, in_loop);
      case 4: return "(?:" + gen(depth + 1, in_loop) + "|" + gen(depth + 1, in_loop) + ")";
      case 5: {
        const char* any[] = {"*", "+", "?", "*?", "+?", "{2}", "{1,3}", "{0,}"};
        const char* nonempty[] = {"+", "+?", "{2}", "{1,3}"};
        return "(?:" + gen(depth + 1, true) + ")" + (in_loop ? nonempty[pick(4)] : any[pick(8)]);
      }
      case 6: return "(" + gen(depth + 1, in_loop) + ")";
      default: {
        std::string a;
        do a = atoms[pick(atoms.size())]; while (in_loop && may_be_empty(a));
        return a;
      }
    }
  };
  const char* alphabet[] = {"a", "b", "A", "B", "0", "9", "_", " ", "\n", "\r", "\t", ".", "-", "x", "!", "]", "\\"};
  using Spans = std::vector<std::pair<size_t, size_t>>;
  auto all_re2 = [](const RE2& re, const std::string& t) {
    Spans out;
    size_t pos = 0;
    std::optional<size_t> last;
    while (pos <= t.size()) {
      re2::StringPiece m;
      if (!re.Match(t, pos, t.size(), RE2::UNANCHORED, &m, 1)) break;
      const size_t s = static_cast<size_t>(m.data() - t.data());
      const size_t e = s + m.size();
      if (s != e || !(last && *last == s)) out.push_back({s, e});
      pos = s == e ? s + 1 : e;
      last = e;
    }
    return out;
  };
  auto all_new = [](const OntologyPattern& p, const std::string& t) {
    Spans out;
    SearchBudget budget(t.size());
    size_t pos = 0;
    std::optional<size_t> last;
    size_t s = 0;
    size_t e = 0;
    while (pos <= t.size() && p.find(t, pos, s, e, budget) == OntologyPattern::Search::Found) {
      if (s != e || !(last && *last == s)) out.push_back({s, e});
      pos = s == e ? s + 1 : e;
      last = e;
    }
    return out;
  };
  int compared = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string pattern = (pick(4) == 0 ? "(?i)" : "") + gen(0, false);
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    if (!re.ok()) continue;
    auto ours = OntologyPattern::compile(pattern);
    ASSERT_TRUE(ours) << pattern << " as " << unicode_pattern_text(pattern) << ": " << ours.error();
    for (int j = 0; j < 5; ++j) {
      std::string text;
      for (size_t n = pick(12); n > 0; --n) text += alphabet[pick(std::size(alphabet))];
      ASSERT_EQ(all_new(**ours, text), all_re2(re, text)) << pattern << " on \"" << text << "\"";
      ++compared;
    }
  }
  EXPECT_GT(compared, 5000);
}

TEST(OntologyPatterns, RunawaySearchIsNoMatchWithOneWarning) {
  LogCapture logs;
  // Nested repetition against a text that almost matches: exponential for a backtracking engine.
  const std::string onto = R"({"@id":"o","entities":[{"@id":"o/E","extractionRules":{"patterns":["ok"]}}],
      "extractionPatterns":[{"pattern":"(a|aa)+$","extractAs":"E"}]})";
  const std::string text = "ok " + std::string(80, 'a') + "!";
  auto hits = extract({onto}, text);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, "ok");
  auto warnings = logs.messages_at(vz::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Pattern '(a|aa)+$' for entity E reached its match limit on a text of 84 bytes; no further "
                         "match taken");
  // The same pattern where it is quick finds its match.
  EXPECT_EQ(matches("(a|aa)+$", "xaaa"), std::vector<std::string>{"aaa"});

  // No start position runs away here, but each scans the rest of one long word: tens of seconds
  // in all, were the searches of a pattern over a text not bounded by their CPU allowance.
  logs.clear();
  const std::string word = R"({"@id":"o","entities":[{"@id":"o/E","extractionRules":{"patterns":["ok"]}}],
      "extractionPatterns":[{"pattern":"\\w+ GmbH","extractAs":"E"}]})";
  hits = extract({word}, "ok " + std::string(300000, 'a') + "H");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(logs.messages_at(vz::log::Level::Warn).size(), 1u);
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
