/*
 * Supplies the parser option records filled with their defaults and renders two of them as
 * one-line text for the log. Each make_default() starts from the member initialisers in the header
 * and logs a selection of fields from the very record it returns, so the log can't drift from the
 * values in use. The debug_text() methods read the current fields instead, so they also show
 * values changed after construction.
 */
#include "documents/parsers/configs.h"

#include "common/debug_form.h"
#include "common/log.h"
#include "documents/model.h"

namespace vz::documents {

namespace {

constexpr const char* kTarget = "voroved::document_processor";

std::string opt_bool(const std::optional<bool>& v) { return debug_form(v); }

}  // namespace

// Adds ".0" only when the text has a digit but no point: 1 becomes "1.0", while 0.5 stays "0.5".
// The digit test keeps a text such as "inf" from gaining a suffix.
std::string float_debug_text(float value) {
  std::string s = shortest_float_text(value);
  if (s.find('.') == std::string::npos && s.find_first_of("0123456789") != std::string::npos) s += ".0";
  return s;
}

SpacyLayoutConfig SpacyLayoutConfig::make_default() {
  SpacyLayoutConfig c;
  VZ_DEBUG(kTarget, "Setting default SpacyLayoutConfig:");
  VZ_DEBUG(kTarget, "  enabled: {}", opt_bool(c.enabled));
  VZ_DEBUG(kTarget, "  model: {}", c.model);
  VZ_DEBUG(kTarget, "  debug: {}", opt_bool(c.debug));
  return c;
}

DoclingConfig DoclingConfig::make_default() {
  DoclingConfig c;
  VZ_DEBUG(kTarget, "Setting default DoclingConfig:");
  VZ_DEBUG(kTarget, "  enabled: {}", opt_bool(c.enabled));
  VZ_DEBUG(kTarget, "  gpu_acceleration: {}", c.gpu_acceleration);
  VZ_DEBUG(kTarget, "  debug: {}", opt_bool(c.debug));
  return c;
}

MinerUConfig MinerUConfig::make_default() {
  MinerUConfig c;
  VZ_DEBUG(kTarget, "Setting default MinerUConfig:");
  VZ_DEBUG(kTarget, "  enabled: {}", opt_bool(c.enabled));
  VZ_DEBUG(kTarget, "  output_format: {}", c.output_format);
  VZ_DEBUG(kTarget, "  debug: {}", opt_bool(c.debug));
  return c;
}

SpacyCoreConfig SpacyCoreConfig::make_default() {
  SpacyCoreConfig c;
  VZ_DEBUG(kTarget, "Setting default SpacyCoreConfig:");
  VZ_DEBUG(kTarget, "  enabled: {}", opt_bool(c.enabled));
  VZ_DEBUG(kTarget, "  model: {}", c.model);
  VZ_DEBUG(kTarget, "  debug: {}", opt_bool(c.debug));
  return c;
}

LangExtractConfig LangExtractConfig::make_default() {
  LangExtractConfig c;
  VZ_DEBUG(kTarget, "Setting default LangExtractConfig:");
  VZ_DEBUG(kTarget, "  enabled: {}", opt_bool(c.enabled));
  // Shortest digits print 0.9f as "0.9"; widened to double it would show the rounding error of the
  // 32-bit value.
  VZ_DEBUG(kTarget, "  detection_threshold: {}", shortest_float_text(c.detection_threshold));
  VZ_DEBUG(kTarget, "  debug: {}", opt_bool(c.debug));
  return c;
}

GlinerConfig GlinerConfig::make_default() {
  GlinerConfig c;
  VZ_DEBUG(kTarget, "Setting default GlinerConfig:");
  VZ_DEBUG(kTarget, "  enabled: {}", opt_bool(c.enabled));
  VZ_DEBUG(kTarget, "  model: {}", c.model);
  VZ_DEBUG(kTarget, "  threshold: {}", shortest_float_text(c.threshold));
  // Just the number of labels is logged here, 12 by default; debug_text() lists them in full.
  VZ_DEBUG(kTarget, "  labels count: {}", c.labels.size());
  VZ_DEBUG(kTarget, "  debug: {}", opt_bool(c.debug));
  return c;
}

std::string DoclingConfig::debug_text() const {
  // The doubled braces are fmt's escape for literal ones. Values fill the placeholders by
  // position, so a new field must go into the format string and the argument list at the same
  // place.
  return fmt::format(
      "DoclingConfig {{ enabled: {}, gpu_acceleration: {}, device: {}, table_extraction: {}, image_extraction: {}, "
      "ocr_engine: {}, language: {}, debug: {} }}",
      opt_bool(enabled), gpu_acceleration, debug_form(device), table_extraction, image_extraction,
      vz::quoted(ocr_engine), vz::quoted(language), opt_bool(debug));
}

// Unlike the line from make_default(), the threshold goes through float_debug_text, so a threshold
// of 1 reads "1.0" here and keeps its look of a float.
std::string GlinerConfig::debug_text() const {
  return fmt::format(
      "GlinerConfig {{ enabled: {}, model: {}, threshold: {}, labels: {}, ontology_path: {}, debug: {} }}",
      opt_bool(enabled), vz::quoted(model), float_debug_text(threshold), debug_form(labels), debug_form(ontology_path),
      opt_bool(debug));
}

}  // namespace vz::documents
