// Option records of the parser adapters and of the Docling enhancement steps. The plain
// constructors give the defaults silently; `make_default()` also writes the default-value lines
// under "voroved::document_processor" that building the orchestrator's configuration logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vz::documents {

inline constexpr const char* kDefaultGlinerModel = "urchade/gliner_multi-v2.1";

struct SpacyLayoutConfig {
  std::string model = "en_core_web_sm";
  std::string output_format = "json";
  std::optional<std::vector<std::string>> pipeline;
  bool pos_tagging = true;
  bool lemmatization = true;
  bool ner = true;
  bool dependency_parsing = true;
  bool sentence_segmentation = true;
  bool bounding_boxes = true;
  std::optional<bool> enabled = true;
  std::optional<bool> debug = false;
  static SpacyLayoutConfig make_default();
};

struct DoclingConfig {
  std::optional<bool> enabled = true;
  bool gpu_acceleration = true;
  std::optional<std::string> device;
  bool table_extraction = true;
  bool image_extraction = true;
  std::string ocr_engine = "easyocr";
  std::string language = "en";
  std::optional<bool> debug = false;
  static DoclingConfig make_default();
  // DoclingConfig { enabled: Some(true), gpu_acceleration: true, ... }
  std::string debug_text() const;
};

struct MinerUConfig {
  std::string output_format = "json";
  std::string ocr_quality = "medium";
  bool extract_images = true;
  bool extract_tables = true;
  bool layout_analysis = true;
  std::optional<bool> enabled = true;
  std::optional<bool> debug = false;
  static MinerUConfig make_default();
};

struct SpacyCoreConfig {
  std::string model = "en_core_web_sm";
  std::uint64_t batch_size = 1000;
  std::uint64_t max_length = 1000000;
  std::optional<bool> enabled = true;
  std::optional<bool> debug = false;
  static SpacyCoreConfig make_default();
};

struct LangExtractConfig {
  std::vector<std::string> supported_languages{"en", "es", "fr", "de", "it"};
  float detection_threshold = 0.9f;
  std::optional<bool> enabled = true;
  std::optional<bool> debug = false;
  static LangExtractConfig make_default();
};

struct GlinerConfig {
  std::optional<bool> enabled = true;
  std::string model = kDefaultGlinerModel;
  float threshold = 0.5f;
  std::vector<std::string> labels{"person", "organization", "location", "product", "technology", "date",
                                  "money",  "percentage",   "event",    "law",     "language",   "nationality"};
  std::optional<std::string> ontology_path;
  std::optional<bool> debug = false;
  static GlinerConfig make_default();
  // GlinerConfig { enabled: Some(true), model: "...", ... }
  std::string debug_text() const;
};

struct NlpConfig {
  bool enabled = true;
  std::string spacy_model = "en_core_web_sm";
  float presidio_threshold = 0.7f;
  bool enable_presidio = true;
  bool entity_fusion = true;
};

struct ImageHashConfig {
  bool enabled = false;
  std::string algorithm = "ahash";
};

// The debug text of a 32-bit float: shortest round-trip digits, ".0" for whole numbers.
std::string float_debug_text(float value);

}  // namespace vz::documents
