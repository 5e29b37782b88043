// The eight parser adapters. Each runs its scripts through its own PythonExecutor; the factory
// (factory.h) builds them. `arguments()` is the runner's command line after the script path.
#pragma once

#include "documents/parsers/configs.h"
#include "documents/parsers/frame.h"

#include <memory>

namespace vz::documents {

// An adapter with an option record of its own.
template <class Config>
class ConfiguredAdapter : public AdapterBase {
 public:
  ConfiguredAdapter(Config config, PythonExecutor executor)
      : AdapterBase(std::move(executor)), config_(std::move(config)) {}
  const Config& config() const { return config_; }

 protected:
  Config config_;
};

class SpacyLayoutParser final : public ConfiguredAdapter<SpacyLayoutConfig> {
 public:
  using ConfiguredAdapter::ConfiguredAdapter;
  ParseResult<ParsedDocument> parse_document(const std::string& file_path, const ParserConfig& config) const override;
  std::vector<ConfigField> config_schema() const override;
  ParseResult<void> validate_config(const ParserConfig& config) const override;
  std::vector<std::string> arguments(const std::string& file_path) const;

 protected:
  const AdapterTraits& traits() const override;
};

class DoclingParser final : public ConfiguredAdapter<DoclingConfig> {
 public:
  DoclingParser(DoclingConfig config, NlpConfig nlp, ImageHashConfig image_hash, PythonExecutor executor)
      : ConfiguredAdapter(std::move(config), std::move(executor)),
        nlp_config_(std::move(nlp)),
        image_hash_config_(std::move(image_hash)) {}
  ParseResult<ParsedDocument> parse_document(const std::string& file_path, const ParserConfig& config) const override;
  bool uses_gpu() const override { return config_.gpu_acceleration; }
  std::vector<ConfigField> config_schema() const override;
  std::vector<std::string> arguments(const std::string& file_path) const;
  std::vector<std::string> nlp_arguments(const std::string& input_path) const;

  // The enhancement steps; each edits the runner's JSON in place.
  ParseResult<void> enhance_with_nlp_pipeline(Json& value) const;
  ParseResult<void> annotate_images_with_hashes(Json& value) const;

 protected:
  const AdapterTraits& traits() const override;
  double estimate_factor() const override { return config_.gpu_acceleration ? 0.3 : 2.0; }
  // Always available: without the Docling package the runner still converts Markdown.
  std::optional<std::string> after_failed_check(const ParserError& error) const override;

 private:
  NlpConfig nlp_config_;
  ImageHashConfig image_hash_config_;
};

class MinerUParser final : public ConfiguredAdapter<MinerUConfig> {
 public:
  using ConfiguredAdapter::ConfiguredAdapter;
  ParseResult<ParsedDocument> parse_document(const std::string& file_path, const ParserConfig& config) const override;
  std::vector<ConfigField> config_schema() const override;
  std::vector<std::string> arguments(const std::string& file_path) const;

 protected:
  const AdapterTraits& traits() const override;
};

class SpacyCoreParser final : public ConfiguredAdapter<SpacyCoreConfig> {
 public:
  using ConfiguredAdapter::ConfiguredAdapter;
  ParseResult<ParsedDocument> parse_document(const std::string& file_path, const ParserConfig& config) const override;
  std::vector<ConfigField> config_schema() const override;
  std::vector<std::string> arguments(const std::string& file_path) const;

 protected:
  const AdapterTraits& traits() const override;
};

class LangExtractParser final : public ConfiguredAdapter<LangExtractConfig> {
 public:
  using ConfiguredAdapter::ConfiguredAdapter;
  ParseResult<ParsedDocument> parse_document(const std::string& file_path, const ParserConfig& config) const override;
  std::vector<ConfigField> config_schema() const override;
  std::vector<std::string> arguments(const std::string& file_path) const;

 protected:
  const AdapterTraits& traits() const override;
};

class PyMuPdfParser final : public AdapterBase {
 public:
  explicit PyMuPdfParser(PythonExecutor executor) : AdapterBase(std::move(executor)) {}
  ParseResult<ParsedDocument> parse_document(const std::string& file_path, const ParserConfig& config) const override;
  std::vector<std::string> arguments(const std::string& file_path) const;
  // The document from the runner's standard output (text before the first "{" ignored).
  static ParseResult<ParsedDocument> convert_stdout(const std::string& stdout_text, const std::string& file_path);

 protected:
  const AdapterTraits& traits() const override;
};

class PdfPlumberParser final : public AdapterBase {
 public:
  explicit PdfPlumberParser(PythonExecutor executor) : AdapterBase(std::move(executor)) {}
  ParseResult<ParsedDocument> parse_document(const std::string& file_path, const ParserConfig& config) const override;
  std::vector<std::string> arguments(const std::string& file_path) const;

 protected:
  const AdapterTraits& traits() const override;
};

class GlinerParser final : public ConfiguredAdapter<GlinerConfig> {
 public:
  using ConfiguredAdapter::ConfiguredAdapter;
  ParseResult<ParsedDocument> parse_document(const std::string& file_path, const ParserConfig& config) const override;
  std::vector<ConfigField> config_schema() const override;
  std::vector<std::string> arguments(const std::string& file_path) const;

 protected:
  const AdapterTraits& traits() const override;
  std::optional<std::string> after_failed_check(const ParserError& error) const override;
};

// The GLiNER runner's output as a document: elements with their raw entities, and the flat
// entity list as one "entity_collection:" annotation.
ParsedDocument convert_gliner_output_to_document(const Json& value, const std::string& file_path);
EntityCollection extract_entities_from_gliner_output(const Json& value);
// The same conversion read straight from the runner's output text (see read_runner_text); the
// error is the JSON reader's message.
tl::expected<ParsedDocument, std::string> convert_gliner_text(std::string_view text, const std::string& file_path);

// The Docling runner's (possibly enhanced) output as a document.
ParsedDocument convert_docling_output_to_document(const Json& value, const std::string& file_path);
EntityCollection extract_entities_from_nlp_processing(const Json& value);
// The same conversion read straight from the runner's output text (see read_runner_text).
tl::expected<ParsedDocument, std::string> convert_docling_text(std::string_view text, const std::string& file_path);

}  // namespace vz::documents
