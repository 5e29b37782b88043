// Ontology validation by mode and registration in the manager's tables. The names and values of
// an ontology that the messages quote show their control characters escaped (escape_controls), as
// does the engine's message about a pattern.
#include "common/debug_form.h"
#include "common/log.h"
#include "documents/ontology.h"

#include <fmt/format.h>

#include <cmath>

namespace vz::documents {
namespace {

constexpr std::string_view kValidationTarget = "document_orchestrator::ontology::validation";
constexpr std::string_view kLoaderTarget = "document_orchestrator::ontology::loader";

OntologyError failed(std::string text) {
  return OntologyError::make(OntologyError::Kind::ValidationFailed, std::move(text));
}

// Returns the first problem only, or nullopt when the entity is usable. Missing labels are no
// problem: they are logged at once and the checks go on. The name is escaped once here, and every
// message below, those of validate_property included, quotes that form.
std::optional<std::string> entity_problem(const std::string& raw_name, const EntityDefinition& e) {
  const std::string name = escape_controls(raw_name);
  if (e.id.empty()) return fmt::format("Entity '{}' must have an IRI", name);
  if (e.neo4j_labels.empty()) VZ_WARN(kValidationTarget, "Entity '{}' has no Neo4j labels defined", name);
  for (const std::string& p : e.extraction_patterns) {
    if (auto err = regex_error(p)) return fmt::format("Invalid regex pattern for entity '{}': {}", name, *err);
  }
  const std::string context = fmt::format("entity '{}'", name);
  for (const auto& [pname, prop] : e.properties) {
    if (auto r = validate_property(pname, prop, context); !r) return r.error().text;
  }
  return std::nullopt;
}

// Follows the same plan as entity_problem: an empty id or type is a problem, while an empty domain
// or range is only logged.
std::optional<std::string> relationship_problem(const std::string& raw_name, const RelationshipDefinition& r) {
  const std::string name = escape_controls(raw_name);
  if (r.id.empty()) return fmt::format("Relationship '{}' must have an IRI", name);
  if (r.neo4j_type.empty()) return fmt::format("Relationship '{}' must have a Neo4j type", name);
  if (r.domain.empty()) VZ_WARN(kValidationTarget, "Relationship '{}' has no domain specified", name);
  if (r.range.empty()) VZ_WARN(kValidationTarget, "Relationship '{}' has no range specified", name);
  const std::string context = fmt::format("relationship '{}'", name);
  for (const auto& [pname, prop] : r.properties) {
    if (auto res = validate_property(pname, prop, context); !res) return res.error().text;
  }
  // The bounds are compared only when both are given. A min of 2 with a max of 1 is refused, equal
  // bounds pass, and a single bound has nothing to contradict.
  if (r.cardinality && r.cardinality->min && r.cardinality->max && *r.cardinality->min > *r.cardinality->max) {
    return fmt::format("Relationship '{}' has invalid cardinality: min ({}) > max ({})", name, *r.cardinality->min,
                       *r.cardinality->max);
  }
  return std::nullopt;
}

std::optional<std::string> rule_problem(const ExtractionRule& rule, const LoadedOntology& o) {
  if (auto err = regex_error(rule.pattern)) return fmt::format("Invalid regex pattern in extraction rule: {}", *err);
  // The entity type has to equal a key of the map, which the loader makes from the last piece of
  // the entity's id. Only entities of this same ontology are looked at, not those registered from
  // others.
  if (!o.entities.count(rule.entity_type)) {
    return fmt::format("Extraction rule references unknown entity type '{}'", escape_controls(rule.entity_type));
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The limits 0 and 1 themselves pass.
  if (!(rule.confidence >= 0.0f && rule.confidence <= 1.0f)) {
    return fmt::format("Extraction rule confidence must be between 0.0 and 1.0, got {}",
                       shortest_float_text(rule.confidence));
  }
  return std::nullopt;
}

}  // namespace

// Compiles the pattern only to learn whether it is valid and drops the result. No flags are
// passed, so only those written inline count. The message has the pattern's control characters
// escaped already, which is why callers insert it as it is.
std::optional<std::string> regex_error(const std::string& pattern) {
  auto compiled = OntologyPattern::compile(pattern);
  if (compiled) return std::nullopt;
  return std::move(compiled.error());
}

// Checks the name, the enum, the pattern and the default in this order and returns the first
// failure. The context, such as "entity 'Person'", goes into the messages unchanged, so the caller
// has to escape the name inside it.
OntologyResult<void> validate_property(const std::string& raw_name, const PropertyDefinition& p,
                                       const std::string& context) {
  const std::string name = escape_controls(raw_name);
  if (p.name.empty()) return tl::unexpected(failed(fmt::format("Property in {} must have a name", context)));
  if (p.enum_values) {
    const auto& values = *p.enum_values;
    // An enum that is given but empty would allow no value at all, which differs from having no
    // enum.
    if (values.empty()) {
      return tl::unexpected(failed(fmt::format("Property '{}' in {} has empty enum values", name, context)));
    }
    // Compares each value with those before it, so the first repetition is reported: for a, b, a
    // that is i = 2 against j = 0. The comparison is exact, letter case included.
    for (size_t i = 1; i < values.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (values[j] == values[i]) {
          return tl::unexpected(
              failed(fmt::format("Property '{}' in {} has duplicate enum value '{}'", name, context,
                                 escape_controls(values[i]))));
        }
      }
    }
  }
  if (p.pattern) {
    if (auto err = regex_error(*p.pattern)) {
      return tl::unexpected(failed(fmt::format("Invalid regex pattern for property '{}' in {}: {}", name, context, *err)));
    }
  }
  if (p.declared_default) {
    using K = PropertyType::Kind;
    const Json& d = *p.declared_default;
    const K k = p.property_type.kind;
    // The JSON type must fit the declared kind: "5" in quotes does not fit Integer, while the
    // number 5 fits both Integer and Decimal. A null default fits no kind and is a mismatch,
    // unlike a default that is not declared.
    bool ok = (d.is_boolean() && k == K::Boolean) || (d.is_number() && (k == K::Integer || k == K::Decimal)) ||
              (d.is_string() && k == K::String) || (d.is_array() && k == K::List) ||
              (d.is_object() && k == K::Object);
    if (!ok) return tl::unexpected(failed(fmt::format("Default value type mismatch for property '{}' in {}", name, context)));
  }
  return {};
}

// A file that cannot be read or parsed fails here in every mode, since the mode is looked at only
// after loading.
OntologyResult<std::string> OntologyManager::validate_ontology(const std::string& path) {
  auto loaded = loader_->load(path);
  if (!loaded) return tl::unexpected(loaded.error());
  return validate_and_register(std::move(*loaded));
}

// Checks as the mode asks, then enters the ontology into the tables and returns its id. With the
// mode Off the checks are skipped altogether.
OntologyResult<std::string> OntologyManager::validate_and_register(LoadedOntology o) {
  if (validation_mode_ != OntologyValidationMode::Off) {
    const bool strict = validation_mode_ == OntologyValidationMode::Strict;
    std::vector<std::string> errors, warnings;
    auto text = [](std::string t) { return failed(std::move(t)).to_string(); };
    // The chain reports only the first gap in the metadata: an ontology without id and version
    // gives one error, about the id.
    if (o.id.empty()) errors.push_back(text("Ontology must have a non-empty ID"));
    else if (o.version.empty()) errors.push_back(text("Ontology must have a version"));
    else if (o.domain.empty()) errors.push_back(text("Ontology must specify a domain"));
    else if (o.entities.empty() && o.relationships.empty()) {
      errors.push_back(text("Ontology must define at least one entity or relationship"));
    }
    for (const auto& [name, e] : o.entities) {
      // The same problem counts as an error in Strict mode and as a warning otherwise. Each entity
      // adds at most one, as entity_problem stops at its first.
      if (auto p = entity_problem(name, e)) (strict ? errors : warnings).push_back(text(std::move(*p)));
    }
    for (const auto& [name, r] : o.relationships) {
      if (auto p = relationship_problem(name, r)) (strict ? errors : warnings).push_back(text(std::move(*p)));
    }
    for (const ExtractionRule& rule : o.extraction_rules) {
      // Problems of extraction rules are warnings even in Strict mode, so they never keep an
      // ontology out.
      if (auto p = rule_problem(rule, o)) warnings.push_back(text(std::move(*p)));
    }
    for (const std::string& w : warnings) VZ_WARN(kValidationTarget, "Ontology validation warning: {}", w);
    // This return comes before the tables are touched, so a refused ontology leaves the earlier
    // definitions and owners as they were.
    if (strict && !errors.empty()) {
      return tl::unexpected(failed(fmt::format("Ontology validation failed with {} errors: {}", errors.size(),
                                               fmt::join(errors, "; "))));
    }
  }
  // Definition and owner are written together so that they keep naming the same ontology. If two
  // ontologies define the same name, the one registered later takes over both. The definitions are
  // copied, because o is stored whole below.
  for (const auto& [name, e] : o.entities) {
    entity_definitions_.insert_or_assign(name, e);
    entity_owners_.insert_or_assign(name, o.id);
  }
  for (const auto& [name, r] : o.relationships) {
    relationship_definitions_.insert_or_assign(name, r);
    relationship_owners_.insert_or_assign(name, o.id);
  }
  // Copied first, as o is moved into the table while the id is still needed as the key and as the
  // result.
  std::string id = o.id;
  ontologies_.insert_or_assign(id, std::move(o));
  return id;
}

// A check of its own, which does not consult the validation mode: the first problem is returned,
// and missing labels, domains and ranges are logged only. It does not look at version, domain,
// properties or extraction rules of the ontology, which validate_and_register covers.
OntologyResult<void> JsonLdOntologyLoader::validate_structure(const LoadedOntology& o) const {
  if (o.id.empty()) return tl::unexpected(failed("Ontology must have an ID"));
  for (const auto& [name, e] : o.entities) {
    if (e.neo4j_labels.empty()) VZ_WARN(kLoaderTarget, "Entity {} has no Neo4j labels defined", escape_controls(name));
    for (const std::string& p : e.extraction_patterns) {
      if (auto err = regex_error(p)) {
        return tl::unexpected(
            failed(fmt::format("Invalid regex pattern for entity {}: {}", escape_controls(name), *err)));
      }
    }
  }
  if (o.entities.empty() && o.relationships.empty()) {
    return tl::unexpected(failed("Ontology must define at least one entity or relationship"));
  }
  for (const auto& [name, r] : o.relationships) {
    if (r.neo4j_type.empty()) {
      return tl::unexpected(failed(fmt::format("Relationship {} must have a Neo4j type", escape_controls(name))));
    }
    if (r.domain.empty()) VZ_WARN(kLoaderTarget, "Relationship {} has no domain specified", escape_controls(name));
    if (r.range.empty()) VZ_WARN(kLoaderTarget, "Relationship {} has no range specified", escape_controls(name));
  }
  return {};
}

}  // namespace vz::documents
