// JSON-LD ontologies: the loaded form of one ontology file, the lenient loader, the manager that
// validates and registers ontologies by mode, and the entity processor that finds ontology-defined
// entities in text by pattern and by keyword.
#pragma once

#include "documents/model.h"
#include "documents/ontology_pattern.h"
#include "documents/orchestrator_config.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vz::documents {

struct OntologyError {
  enum class Kind : std::uint8_t {
    LoadFailed,
    ParseFailed,
    InvalidStructure,
    ValidationFailed,
    EntityTypeNotFound,
    RelationshipTypeNotFound,
    IoError,
  };
  Kind kind;
  std::string text;  // the message; the underlying error's text for IoError
  std::string path;  // LoadFailed

  static OntologyError load_failed(std::string path, std::string error) {
    return {Kind::LoadFailed, std::move(error), std::move(path)};
  }
  static OntologyError make(Kind kind, std::string text) { return {kind, std::move(text), {}}; }
  std::string to_string() const;
};

template <class T>
using OntologyResult = tl::expected<T, OntologyError>;

struct PropertyType {
  enum class Kind : std::uint8_t { String, Integer, Decimal, Boolean, DateTime, Date, Time, List, Object };
  Kind kind = Kind::String;
  std::shared_ptr<PropertyType> element;  // List only
};

struct PropertyDefinition {
  std::string name;
  PropertyType property_type;
  bool required = false;
  std::optional<std::vector<std::string>> enum_values;
  std::optional<Json> declared_default;
  std::optional<std::string> pattern;
  std::optional<std::string> description;
};

struct EntityDefinition {
  std::string id;
  std::vector<std::string> neo4j_labels;
  std::optional<std::string> subclass_of;
  std::map<std::string, PropertyDefinition> properties;
  std::vector<std::string> extraction_patterns;
  std::vector<std::string> extraction_keywords;
};

struct Cardinality {
  std::optional<std::uint32_t> min;
  std::optional<std::uint32_t> max;
};

struct RelationshipDefinition {
  std::string id;
  std::string neo4j_type;
  std::vector<std::string> domain;
  std::vector<std::string> range;
  std::optional<Cardinality> cardinality;
  std::map<std::string, PropertyDefinition> properties;
};

struct ExtractionRule {
  std::string entity_type;
  std::string pattern;
  float confidence = 0.8f;
};

struct LoadedOntology {
  std::string id = "unknown";
  std::string version = "1.0.0";
  std::string domain = "general";
  std::optional<std::string> label;
  Json context = Json::object();
  std::map<std::string, EntityDefinition> entities;
  std::map<std::string, RelationshipDefinition> relationships;
  std::vector<ExtractionRule> extraction_rules;
};

class OntologyLoader {
 public:
  virtual ~OntologyLoader() = default;
  virtual OntologyResult<LoadedOntology> load(const std::string& path) const = 0;
  virtual OntologyResult<void> validate_structure(const LoadedOntology& ontology) const = 0;
};

class JsonLdOntologyLoader final : public OntologyLoader {
 public:
  explicit JsonLdOntologyLoader(std::string base_iri) : base_iri_(std::move(base_iri)) {}
  OntologyResult<LoadedOntology> load(const std::string& path) const override;
  OntologyResult<void> validate_structure(const LoadedOntology& ontology) const override;
  const std::string& base_iri() const { return base_iri_; }

 private:
  std::string base_iri_;
};

// The ontology read from JSON text (everything of `load` after the file read).
OntologyResult<LoadedOntology> parse_ontology_text(std::string_view text);

// The base IRI the manager's loader carries, and the syntax check it must pass.
inline constexpr std::string_view kOntologyBaseIri = "https://vevorav-eduzid.invalid/ontology/";
bool is_valid_iri(std::string_view iri);

// Whether the pattern compiles; the compiler's message otherwise.
std::optional<std::string> regex_error(const std::string& pattern);

class OntologyManager {
 public:
  OntologyManager(std::unique_ptr<OntologyLoader> loader, OntologyValidationMode mode)
      : loader_(std::move(loader)), validation_mode_(mode) {}

  // Loads, validates by mode and registers one ontology file; yields its identifier.
  OntologyResult<std::string> validate_ontology(const std::string& path);
  // The validation and registration steps for an ontology already loaded.
  OntologyResult<std::string> validate_and_register(LoadedOntology ontology);

  OntologyValidationMode validation_mode() const { return validation_mode_; }
  const std::map<std::string, LoadedOntology>& ontologies() const { return ontologies_; }
  const std::map<std::string, EntityDefinition>& entity_definitions() const { return entity_definitions_; }
  const std::map<std::string, std::string>& entity_owners() const { return entity_owners_; }
  const std::map<std::string, RelationshipDefinition>& relationship_definitions() const {
    return relationship_definitions_;
  }
  const std::map<std::string, std::string>& relationship_owners() const { return relationship_owners_; }

 private:
  std::unique_ptr<OntologyLoader> loader_;
  OntologyValidationMode validation_mode_;
  std::map<std::string, LoadedOntology> ontologies_;
  std::map<std::string, EntityDefinition> entity_definitions_;
  std::map<std::string, std::string> entity_owners_;
  std::map<std::string, RelationshipDefinition> relationship_definitions_;
  std::map<std::string, std::string> relationship_owners_;
};

// The checks of one property; `context` is "entity '{}'" or "relationship '{}'", the owner's name
// escaped (escape_controls) as the messages show names.
OntologyResult<void> validate_property(const std::string& name, const PropertyDefinition& property,
                                       const std::string& context);

class OntologyEntityProcessor {
 public:
  struct CompiledPattern {
    std::shared_ptr<const OntologyPattern> regex;
    float confidence = 0.8f;
  };

  explicit OntologyEntityProcessor(const std::vector<const LoadedOntology*>& ontologies);

  // Pattern hits, then keyword hits, sorted by start and falling confidence, without overlaps.
  std::vector<ExtractedEntity> extract_entities(std::string_view text) const;

  const std::map<std::string, std::vector<CompiledPattern>>& entity_patterns() const { return entity_patterns_; }
  const std::map<std::string, std::vector<std::string>>& keyword_index() const { return keyword_index_; }

 private:
  bool defines(const std::string& entity) const;

  std::vector<LoadedOntology> ontologies_;
  std::map<std::string, std::vector<CompiledPattern>> entity_patterns_;
  std::map<std::string, std::vector<std::string>> keyword_index_;
};

inline OntologyEntityProcessor build_entity_processor(const std::vector<const LoadedOntology*>& ontologies) {
  return OntologyEntityProcessor(ontologies);
}

}  // namespace vz::documents
