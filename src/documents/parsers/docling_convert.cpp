// The Docling runner's output, with what the NLP step added, as a ParsedDocument.
#include "common/debug_form.h"
#include "common/log.h"
#include "documents/parsers/adapters.h"

namespace vz::documents {

namespace {

constexpr const char* kDebug = "voroved::docling";
constexpr const char* kModule = "document_orchestrator::parsers::docling";

// What the Docling conversion keeps of an element entry besides the common members.
void docling_members(DocumentElement& e, const Json& entry) {
  add_kind_members(e, entry);
  // These members are copied as they are, whatever their JSON type, so their raw form stays
  // available beside the entity collection built for the whole document.
  for (const char* key : {"entities", "pii_entities", "entities_fused"}) {
    if (const Json* v = json_member(entry, key)) e.metadata[key] = *v;
  }
  // Table position details are kept for list items alone. A table_part that isn't a string, or an
  // index that json_i64 can't read, is left out without failing the element.
  if (e.kind == ElementKind::ListItem) {
    if (const Json* part = json_member(entry, "table_part"); part && part->is_string()) {
      e.metadata["table_part"] = *part;
    }
    for (const char* key : {"row_index", "column_index"}) {
      if (const Json* v = json_member(entry, key)) {
        if (auto n = json_i64(*v)) e.metadata[key] = *n;
      }
    }
  }
}

}  // namespace

tl::expected<ParsedDocument, std::string> convert_docling_text(std::string_view text, const std::string& file_path) {
  RunnerTextPlan plan;
  // Names the top-level members to be retained for the steps after reading. If "nlp_processing"
  // were dropped from this list, the extraction below would find nothing and return an empty
  // collection without an error.
  plan.kept = {"metadata", "nlp_processing"};
  plan.element = [](const Json& entry, std::uint32_t order) {
    DocumentElement e = element_from_entry(entry, order);
    // A bare value in the elements list still becomes an element, but it has no members to look
    // up.
    if (entry.is_object()) docling_members(e, entry);
    return e;
  };
  plan.sections = true;
  auto read = read_runner_text(text, file_path, ParserType::Docling, plan);
  if (!read) return tl::unexpected(std::move(read.error()));
  ParsedDocument& doc = read->doc;
  // The kept members stand in for the full JSON value here, which lets this route share its
  // metadata and entity helpers with convert_docling_output_to_document.
  read_runner_metadata(doc, read->kept);
  const EntityCollection entities = extract_entities_from_nlp_processing(read->kept);
  store_entity_collection(doc, entities, kDebug);
  doc.finish_timing();
  // `doc` is a reference into the read result, so without std::move the whole document would be
  // copied.
  return std::move(doc);
}

// Does the work of convert_docling_text on a JSON value already in memory, with trace lines
// between the steps. A change to what is kept of the output has to be made in both functions; the
// element members are shared through docling_members.
ParsedDocument convert_docling_output_to_document(const Json& value, const std::string& file_path) {
  trace_conversion_start(kDebug, "convert_docling_output_to_document", value, file_path);
  ParsedDocument doc = ParsedDocument::create(file_path, ParserType::Docling);

  VZ_DEBUG(kDebug, "Extracting document metadata");
  if (const Json* meta = json_member(value, "metadata")) {
    // The helper is given the whole value, not `meta`, just as the text route gives it the kept
    // members.
    read_runner_metadata(doc, value);
    if (meta->is_object()) {
      if (doc.title) VZ_DEBUG(kDebug, "  Found title: {}", *doc.title);
      if (doc.total_pages) VZ_DEBUG(kDebug, "  Found total_pages: {}", *doc.total_pages);
    }
  } else {
    VZ_DEBUG(kDebug, "  No metadata found");
  }

  VZ_DEBUG(kDebug, ">>> CALLING extract_entities_from_nlp_processing()");
  // Entities are collected before the elements are processed but stored only after the sections,
  // so the annotation is added at the same stage as in the text route.
  EntityCollection entities = extract_entities_from_nlp_processing(value);
  VZ_DEBUG(kDebug, "<<< RETURN from extract_entities_from_nlp_processing() - {} entities", entities.entities.size());

  VZ_DEBUG(kDebug, "Processing document elements");
  append_traced_elements(doc, value, kDebug, docling_members);

  VZ_DEBUG(kDebug, "Processing document sections");
  if (const Json* sections = json_member(value, "sections"); sections && sections->is_array()) {
    VZ_DEBUG(kDebug, "  Found {} section(s)", sections->size());
    append_sections(doc, value);
    VZ_DEBUG(kDebug, "  Processed {} section(s)", sections->size());
  } else {
    VZ_DEBUG(kDebug, "  No sections found");
  }

  store_entity_collection(doc, entities, kDebug);
  doc.finish_timing();
  VZ_DEBUG(kDebug, "<<< RETURN from convert_docling_output_to_document()");
  VZ_DEBUG(kDebug, "  ParsedDocument: {} elements, {} sections", doc.elements.size(), doc.heading_count);
  return doc;
}

// Chooses which entity lists to use, then converts them entry by entry. A fused list replaces the
// other two even when it is empty: an empty fused_entities beside 3 spaCy entities gives 0
// results. Without a fused array, 3 spaCy and 2 Presidio entries give 5 candidates, and nothing
// here merges those that cover the same text.
EntityCollection extract_entities_from_nlp_processing(const Json& value) {
  VZ_DEBUG(kDebug, ">>> ENTRY: extract_entities_from_nlp_processing()");
  EntityCollection collection;
  const Json* nlp = json_member(value, "nlp_processing");
  if (!nlp) {
    VZ_DEBUG(kModule, "No NLP processing results found in document");
    VZ_DEBUG(kDebug, "  No nlp_processing data found");
    return collection;
  }
  VZ_DEBUG(kDebug, "  Found nlp_processing data");
  // Holds pointers into `value` to avoid copying entries; they stay valid because the value is
  // const and outlives this function's work.
  std::vector<const Json*> list;
  const Json* fused = json_member(*nlp, "fused_entities");
  if (fused && fused->is_array()) {
    VZ_DEBUG(kDebug, "  Using fused_entities: {} entities", fused->size());
    for (const Json& e : *fused) list.push_back(&e);
  } else {
    if (const Json* s = json_member(*nlp, "spacy_entities"); s && s->is_array()) {
      VZ_DEBUG(kDebug, "  Using spacy_entities: {} entities", s->size());
      for (const Json& e : *s) list.push_back(&e);
    }
    if (const Json* p = json_member(*nlp, "presidio_entities"); p && p->is_array()) {
      VZ_DEBUG(kDebug, "  Using presidio_entities: {} entities", p->size());
      for (const Json& e : *p) list.push_back(&e);
    }
    VZ_DEBUG(kDebug, "  Combined total: {} entities", list.size());
  }
  VZ_DEBUG(kDebug, "  Processing {} entities from NLP pipeline", list.size());
  for (const Json* entry : list) {
    auto entity = entity_from_entry(*entry, nullptr);
    // One entry that can't be converted is skipped with a warning, so the final total can be lower
    // than the number of candidates logged above.
    if (!entity) {
      VZ_WARN(kModule, "Failed to convert entity: {}",
              ParserError::output_parsing("nlp_entity_extraction", "Missing 'text' field in entity").to_string());
      continue;
    }
    collection.count_entity_source(std::move(*entity));
  }
  VZ_INFO(kModule, "Extracted {} entities ({} PII) from NLP processing", collection.total_count, collection.pii_count);
  VZ_DEBUG(kDebug, "  Successfully extracted {} total entities ({} PII)", collection.total_count, collection.pii_count);
  return collection;
}

}  // namespace vz::documents
