// The interface every parser adapter implements. An adapter is built once by the factory, then
// only read: every operation is const and may run on several threads at the same time. The
// operations that wait for a child process block the calling thread (a runtime body) and end
// the child when the body is cancelled.
#pragma once

#include "documents/model.h"
#include "documents/parser_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::documents {

class DocumentParser {
 public:
  virtual ~DocumentParser() = default;

  virtual ParseResult<ParsedDocument> parse_document(const std::string& file_path, const ParserConfig& config) const = 0;
  virtual std::vector<DocumentFormat> supported_formats() const = 0;
  virtual std::string_view name() const = 0;
  virtual ParserType parser_type() const = 0;
  virtual bool uses_gpu() const = 0;
  virtual bool check_availability() const = 0;
  // check_availability() with why the parser cannot run, when it cannot (for an adapter: the
  // interpreter it tried and what its check reported); nothing when it can.
  virtual std::optional<std::string> availability_problem() const {
    if (check_availability()) return std::nullopt;
    return std::string("its availability check failed");
  }
  virtual ParseResult<std::string> get_version() const = 0;
  virtual bool supports_format(std::string_view file_path) const = 0;
  virtual std::vector<ConfigField> config_schema() const = 0;
  virtual ParseResult<void> validate_config(const ParserConfig& config) const = 0;
  virtual ParseResult<std::uint64_t> estimate_processing_time(const std::string& file_path) const = 0;
};

}  // namespace vz::documents
