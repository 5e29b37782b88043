// The document-parser branch of unified ingest: one heavyweight document through a fresh
// document orchestrator into a document tree, its JSON, a dump file and the result dictionary.
//
// The result dictionary is a Python object; the core asks the Python layer to build it through
// the builder installed at module start, which takes the interpreter lock for that stretch only.
#pragma once

#include "documents/parser_types.h"
#include "ingest/ingest.h"
#include "ingest/region_tree.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::ingest {

// What the result dictionary is made of, in its key order: "status" "ok", "document_sha256",
// "document_tree", "document_metadata", "statistics", "cypher_statements" [], "region_hashes" and,
// when the document had one, "mime_type".
struct DocParserResultParts {
  std::string document_sha256;
  nlohmann::json document_tree;
  nlohmann::json document_metadata;
  nlohmann::json statistics;
  std::optional<std::string> mime_type;
  std::vector<RegionEntry> regions;  // "region_hashes", one dictionary each
};

// Builds the result dictionary; the error is the Python error's text.
using DocParserResultBuilder =
    tl::expected<std::shared_ptr<ForeignObject>, std::string> (*)(const DocParserResultParts& parts);
void set_doc_parser_result_builder(DocParserResultBuilder builder);

// The parser a profile text names (after Unicode lower-casing), or nothing.
std::optional<documents::ParserType> parser_type_from_profile(std::string_view profile);

// The extension of the work file from the MIME type or the content, or the refusal message.
tl::expected<std::string, std::string> doc_parser_extension(const std::optional<std::string>& mime_type,
                                                            std::string_view content);

// "max(1, whole seconds)" of the ingest time limit.
std::uint64_t parse_timeout_seconds(std::chrono::nanoseconds timeout);

// The work directory: base/"doc_parser_work", base from the configuration's local file path, else
// VYR_LOCAL_DATA_DIR, else "/var/tmp".
std::filesystem::path doc_parser_work_directory();

}  // namespace vz::ingest
