// The JSON-LD ontology loader: lenient reading of one ontology file. Its records show the texts of
// the ontology with their control characters escaped (escape_controls).
#include "common/debug_form.h"
#include "common/file.h"
#include "common/json.h"
#include "common/log.h"
#include "common/utf8.h"
#include "documents/ontology.h"
#include "documents/parsers/frame.h"

#include <fmt/format.h>

#include <cstring>

namespace vz::documents {
namespace {

constexpr std::string_view kTrace = "voroved::ontology";

// Gives the text after the last separator: "ex/Person" yields "Person", an id without the
// separator comes back whole, and one that ends in it gives an empty piece. The result points into
// id, so a caller that outlives id has to copy it.
std::string_view last_piece(std::string_view id, char sep = '/') {
  size_t at = id.rfind(sep);
  return at == std::string_view::npos ? id : id.substr(at + 1);
}

const Json* member(const Json& obj, const char* key) { return json_member(obj, key); }

// A member of another type counts as absent, which is what makes the reading lenient: a numeric
// "version" leaves the field at its default instead of failing. The pointer refers into obj and
// holds only while that JSON lives.
const std::string* string_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Null, or a value that is no array, gives an empty list, and elements that are not strings are
// dropped: ["a", 3, "b"] becomes a, b.
std::vector<std::string> string_elements(const Json* arr) {
  std::vector<std::string> out;
  if (!arr || !arr->is_array()) return out;
  for (const Json& e : *arr) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Lets a file write one domain as "Person" or several as ["Person", "Place"]; both forms arrive as
// a list, and anything else ends up empty.
std::vector<std::string> string_or_list(const Json* v) {
  if (v && v->is_string()) return {v->get<std::string>()};
  return string_elements(v);
}

// Used for the trace records only: the items a and b show as ["a", "b"], and an empty list as [].
std::string list_notation(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += escape_controls(items[i]);
    out += '"';
  }
  return out + "]";
}

// Zero is a count like others. A negative, a fraction such as 1.5 or a text gives nullopt, so the
// caller treats it as not given.
std::optional<std::uint32_t> count_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A type that is missing or not in the chain keeps the kind of a fresh PropertyType and raises no
// error. The comparison is exact, prefix and letter case included. No name here leads to List or
// Object.
PropertyType property_type_of(const Json* v) {
  PropertyType t;
  if (!v || !v->is_string()) return t;
  const auto& s = v->get_ref<const std::string&>();
  using K = PropertyType::Kind;
  if (s == "xsd:integer") t.kind = K::Integer;
  else if (s == "xsd:decimal") t.kind = K::Decimal;
  else if (s == "xsd:boolean") t.kind = K::Boolean;
  else if (s == "xsd:dateTime") t.kind = K::DateTime;
  else if (s == "xsd:date") t.kind = K::Date;
  else if (s == "xsd:time") t.kind = K::Time;
  return t;
}

// No "properties" array means an empty map, not an error. A single property without a usable
// identifier fails the whole list, and through the callers the whole ontology.
OntologyResult<std::map<std::string, PropertyDefinition>> parse_property_definition(const Json* value) {
  std::map<std::string, PropertyDefinition> out;
  if (!value || !value->is_array()) return out;
  for (const Json& p : *value) {
    const Json* ident = member(p, "@id");
    // The label stands in only when "@id" is absent. An "@id" that is present but not a string
    // goes on to the error below.
    if (!ident) ident = member(p, "rdfs:label");
    if (!ident || !ident->is_string()) {
      return tl::unexpected(OntologyError::make(OntologyError::Kind::InvalidStructure, "Property missing identifier"));
    }
    PropertyDefinition d;
    d.name = std::string(last_piece(ident->get_ref<const std::string&>()));
    d.property_type = property_type_of(member(p, "propertyType"));
    if (const Json* r = member(p, "required"); r && r->is_boolean()) d.required = r->get<bool>();
    // An array without strings still sets enum_values, to an empty list, which validate_property
    // refuses; without an array the field stays unset and is not checked.
    if (const Json* e = member(p, "enum"); e && e->is_array()) d.enum_values = string_elements(e);
    // Kept as raw JSON whatever its type, since validate_property compares it with the property
    // type later.
    if (const Json* def = member(p, "default")) d.declared_default = *def;
    if (const std::string* s = string_member(p, "pattern")) d.pattern = *s;
    if (const std::string* s = string_member(p, "rdfs:comment")) d.description = *s;
    // The key needs its own copy, because d, and d.name with it, is moved in the next call. A
    // later property of the same name replaces the earlier one.
    std::string name = d.name;
    out.insert_or_assign(std::move(name), std::move(d));
  }
  return out;
}

// Fills o.entities, keyed by the last piece of each "@id". It stops at the first entity that lacks
// an id or has a bad property; what was stored until then goes away with o when
// parse_ontology_text returns the error.
OntologyResult<void> extract_entities(const Json& root, LoadedOntology& o) {
  VZ_DEBUG(kTrace, ">>> CALLING extract_entities()");
  const Json* arr = member(root, "entities");
  if (arr && arr->is_array()) {
    VZ_DEBUG(kTrace, "  Found {} entity definition(s) in ontology", arr->size());
    size_t i = 0;
    for (const Json& e : *arr) {
      const std::string* id = string_member(e, "@id");
      if (!id) return tl::unexpected(OntologyError::make(OntologyError::Kind::InvalidStructure, "Entity missing @id"));
      EntityDefinition d;
      d.id = *id;
      if (const std::string* s = string_member(e, "rdfs:subClassOf")) d.subclass_of = *s;
      d.neo4j_labels = string_elements(member(e, "neo4jLabels"));
      auto props = parse_property_definition(member(e, "properties"));
      if (!props) return tl::unexpected(props.error());
      d.properties = std::move(*props);
      if (const Json* rules = member(e, "extractionRules"); rules && rules->is_object()) {
        d.extraction_patterns = string_elements(member(*rules, "patterns"));
        d.extraction_keywords = string_elements(member(*rules, "keywords"));
      }
      // An owned copy, since last_piece gives a view into d.id and d is moved into the map below.
      // Ids that share the last piece, such as "a/Person" and "b/Person", share one key, and the
      // later definition stays.
      std::string name(last_piece(d.id));
      VZ_DEBUG(kTrace, "  Entity[{}]: name={}, neo4j_labels={}, extraction_patterns={}, extraction_keywords={}", i,
               escape_controls(name), list_notation(d.neo4j_labels), d.extraction_patterns.size(),
               d.extraction_keywords.size());
      o.entities.insert_or_assign(std::move(name), std::move(d));
      ++i;
    }
  } else {
    VZ_DEBUG(kTrace, "  No entity definitions found");
  }
  VZ_DEBUG(kTrace, "<<< RETURN from extract_entities() - {} entities", o.entities.size());
  return {};
}

// Works as extract_entities does, with the same key rule and the same stop at the first error.
// Domain and range are only collected here; their names are not looked up among the entities.
OntologyResult<void> extract_relationships(const Json& root, LoadedOntology& o) {
  VZ_DEBUG(kTrace, ">>> CALLING extract_relationships()");
  const Json* arr = member(root, "relationships");
  if (arr && arr->is_array()) {
    VZ_DEBUG(kTrace, "  Found {} relationship definition(s) in ontology", arr->size());
    size_t i = 0;
    for (const Json& r : *arr) {
      const std::string* id = string_member(r, "@id");
      if (!id) {
        return tl::unexpected(OntologyError::make(OntologyError::Kind::InvalidStructure, "Relationship missing @id"));
      }
      RelationshipDefinition d;
      d.id = *id;
      std::string name(last_piece(d.id));
      const std::string* type = string_member(r, "neo4jType");
      // Without a "neo4jType" the name serves: "ex/worksFor" gets the type "worksFor". An empty
      // string in the file is kept as given, and the validation then reports it.
      d.neo4j_type = type ? *type : name;
      d.domain = string_or_list(member(r, "rdfs:domain"));
      d.range = string_or_list(member(r, "rdfs:range"));
      auto props = parse_property_definition(member(r, "properties"));
      if (!props) return tl::unexpected(props.error());
      d.properties = std::move(*props);
      if (const Json* c = member(r, "cardinality"); c && c->is_object()) {
        Cardinality card{count_of(member(*c, "min")), count_of(member(*c, "max"))};
        // An object with neither count usable, such as {"min": -1}, leaves the cardinality unset.
        // One usable side is enough to keep it.
        if (card.min || card.max) d.cardinality = card;
      }
      VZ_DEBUG(kTrace, "  Relationship[{}]: name={}, neo4j_type={}, domain={}, range={}", i, escape_controls(name),
               escape_controls(d.neo4j_type), list_notation(d.domain), list_notation(d.range));
      o.relationships.insert_or_assign(std::move(name), std::move(d));
      ++i;
    }
  } else {
    VZ_DEBUG(kTrace, "  No relationship definitions found");
  }
  VZ_DEBUG(kTrace, "<<< RETURN from extract_relationships() - {} relationships", o.relationships.size());
  return {};
}

// Builds one flat list, first from the patterns inside the entities, then from the top-level ones.
// The entities' patterns are thus held twice, in extraction_patterns and as rules. It cannot fail:
// incomplete entries are passed over.
void extract_rules(const Json& root, LoadedOntology& o) {
  VZ_DEBUG(kTrace, ">>> CALLING extract_rules()");
  if (const Json* arr = member(root, "entities"); arr && arr->is_array()) {
    for (const Json& e : *arr) {
      const std::string* id = string_member(e, "@id");
      const Json* rules = member(e, "extractionRules");
      if (!id || !rules || !rules->is_object()) continue;
      const Json* patterns = member(*rules, "patterns");
      if (!patterns || !patterns->is_array()) continue;
      for (const Json& p : *patterns) {
        // Patterns inside an entity have no confidence of their own, so they get the same 0.8 that
        // a top-level pattern without a number gets.
        if (p.is_string()) o.extraction_rules.push_back({std::string(last_piece(*id)), p.get<std::string>(), 0.8f});
      }
    }
  }
  if (const Json* arr = member(root, "extractionPatterns"); arr && arr->is_array()) {
    VZ_DEBUG(kTrace, "  Found {} top-level extractionPatterns", arr->size());
    for (const Json& p : *arr) {
      const std::string* pattern = string_member(p, "pattern");
      const std::string* as = string_member(p, "extractAs");
      if (!pattern || !as) continue;
      const Json* conf = member(p, "confidence");
      float confidence = conf && conf->is_number() ? static_cast<float>(conf->get<double>()) : 0.8f;
      // The target is split at ':' here, not at '/', so "ex:Person" becomes "Person", the form of
      // the keys in o.entities that rule_problem looks up. The confidence is taken unchecked, and
      // rule_problem tests its range.
      o.extraction_rules.push_back({std::string(last_piece(*as, ':')), *pattern, confidence});
    }
  }
  VZ_DEBUG(kTrace, "<<< RETURN from extract_rules() - {} rules", o.extraction_rules.size());
}

}  // namespace

// Only path is escaped here. The other texts go in as they are, so whoever builds an error has to
// escape what it quotes.
std::string OntologyError::to_string() const {
  switch (kind) {
    case Kind::LoadFailed: return fmt::format("Failed to load ontology from {}: {}", escape_controls(path), text);
    case Kind::ParseFailed: return fmt::format("Failed to parse JSON-LD: {}", text);
    case Kind::InvalidStructure: return fmt::format("Invalid ontology structure: {}", text);
    case Kind::ValidationFailed: return fmt::format("Validation failed: {}", text);
    case Kind::EntityTypeNotFound: return fmt::format("Entity type not found: {}", text);
    case Kind::RelationshipTypeNotFound: return fmt::format("Relationship type not found: {}", text);
    case Kind::IoError: return fmt::format("IO error: {}", text);
  }
  return text;
}

// Metadata that is missing leaves its field at the default and does not fail here;
// validate_and_register judges it. Errors come from bad JSON, from an entity or relationship
// without "@id", or from a property without an identifier.
OntologyResult<LoadedOntology> parse_ontology_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    return tl::unexpected(OntologyError::make(OntologyError::Kind::ParseFailed, "Invalid JSON: " + parsed.error()));
  }
  VZ_DEBUG(kTrace, "  JSON parsed successfully");
  const Json& root = *parsed;
  LoadedOntology o;
  if (const std::string* s = string_member(root, "@id")) o.id = *s;
  if (const std::string* s = string_member(root, "version")) o.version = *s;
  if (const std::string* s = string_member(root, "domain")) {
    o.domain = *s;
  } else {
    // Without a "domain" the piece before the last slash is taken. For "ex/medical/v1" last is 10,
    // prev is 2 and from is 3, so seven characters, "medical", are cut out. With one slash, as in
    // "medical/v1", the piece starts at 0; with none the domain stays at its default.
    size_t last = o.id.rfind('/');
    if (last != std::string::npos) {
      size_t prev = o.id.rfind('/', last == 0 ? std::string::npos : last - 1);
      // A slash at position 0 has nothing before it, and last - 1 would wrap around. Treating prev
      // as not found gives an empty domain.
      if (last == 0) prev = std::string::npos;
      size_t from = prev == std::string::npos ? 0 : prev + 1;
      o.domain = o.id.substr(from, last - from);
    }
  }
  // The description is a fallback for an absent label only; a label that is not a string leaves
  // o.label unset even if there is a description.
  if (const Json* l = member(root, "rdfs:label")) {
    if (l->is_string()) o.label = l->get<std::string>();
  } else if (const std::string* d = string_member(root, "description")) {
    o.label = *d;
  }
  if (const Json* c = member(root, "@context")) o.context = *c;
  VZ_DEBUG(kTrace, "  Metadata: id={}, version={}, domain={}", escape_controls(o.id), escape_controls(o.version),
           escape_controls(o.domain));
  if (auto r = extract_entities(root, o); !r) return tl::unexpected(r.error());
  if (auto r = extract_relationships(root, o); !r) return tl::unexpected(r.error());
  extract_rules(root, o);
  VZ_DEBUG(kTrace, "<<< RETURN from JsonLdOntologyLoader::load()");
  VZ_DEBUG(kTrace, "  LoadedOntology: {} entities, {} relationships, {} extraction rules", o.entities.size(),
           o.relationships.size(), o.extraction_rules.size());
  return o;
}

// Reading and encoding problems become LoadFailed errors that carry the path; errors from the JSON
// on come from parse_ontology_text and do not name the file.
OntologyResult<LoadedOntology> JsonLdOntologyLoader::load(const std::string& path) const {
  VZ_DEBUG(kTrace, ">>> ENTRY: JsonLdOntologyLoader::load()");
  VZ_DEBUG(kTrace, "  path: {}", escape_controls(path));
  auto text = read_whole_file(path);
  if (!text) return tl::unexpected(OntologyError::load_failed(path, fmt::format("{}", std::strerror(text.error().error))));
  if (!is_valid_utf8(*text)) {
    return tl::unexpected(OntologyError::load_failed(path, "stream did not contain valid UTF-8"));
  }
  VZ_DEBUG(kTrace, "  File read successfully: {} bytes", text->size());
  return parse_ontology_text(*text);
}

bool is_valid_iri(std::string_view iri) {
  // scheme ":" hier-part, the scheme a letter followed by letters, digits, "+", "-" or "."; no
  // white space, controls or the characters that an IRI never holds unescaped.
  size_t colon = iri.find(':');
  // An IRI must be absolute: no colon, or one at the very start, means there is no scheme.
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(iri[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = iri[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  // Done before the byte loop, which lets bytes from 0x80 up pass and so relies on their forming
  // valid characters.
  if (!is_valid_utf8(iri)) return false;
  for (size_t i = colon + 1; i < iri.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(iri[i]);
    // The test for c <= 0x20 has to come before strchr, which would find the terminating null of
    // its list for a zero byte.
    if (c <= 0x20 || c == 0x7f || std::strchr("<>\"{}|\\^`", c) != nullptr) return false;
    if (c == '%') {
      auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
      // An escape needs two hex digits within the text: "a:%41" passes, while "a:%4" has i + 2
      // equal to its size of 4 and fails.
      if (i + 2 >= iri.size() || !hex(iri[i + 1]) || !hex(iri[i + 2])) return false;
    }
  }
  return true;
}

}  // namespace vz::documents
