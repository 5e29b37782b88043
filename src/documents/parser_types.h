// The vocabulary every document parser shares: which parser, which document format, the per-call
// configuration, the schema entries of an adapter's options and the parsing error with its texts.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vz::documents {

// The eight parser back-ends. The values are fixed: the orchestrator keys its maps by them.
enum class ParserType : std::uint8_t {
  SpacyLayout = 0,
  Docling = 1,
  MinerU = 2,
  SpacyCore = 3,
  LangExtract = 4,
  PyMuPdf = 5,
  PdfPlumber = 6,
  Gliner = 7,
};
inline constexpr ParserType kAllParserTypes[] = {
    ParserType::SpacyLayout, ParserType::Docling,  ParserType::MinerU,     ParserType::SpacyCore,
    ParserType::LangExtract, ParserType::PyMuPdf, ParserType::PdfPlumber, ParserType::Gliner};

// "SpacyLayout", "Docling", ...: the form error texts of the orchestrator show.
std::string_view parser_type_debug(ParserType type);
// "spacy_layout", "docling", ...: what an adapter's name() answers and the tree records.
std::string_view parser_type_name(ParserType type);

// Document formats, derived from a file name's extension only.
enum class DocumentFormat : std::uint8_t {
  Pdf = 0,
  Docx = 1,
  Html = 2,
  Text = 3,
  Markdown = 4,
  Rtf = 5,
  Odt = 6,
  Xlsx = 7,
  Pptx = 8,
  Epub = 9,
  Unknown = 10,
};

// The extension of the path's last component: the text after its last ".", or nothing when the
// component is missing, is "..", has no "." or only a leading one. An extension that is not valid
// UTF-8 reads as the empty text.
std::optional<std::string> file_extension(std::string_view path);
// The extension as written (not lower-cased), or nothing when there is none or it is not UTF-8.
std::optional<std::string_view> raw_file_extension(std::string_view path);
// The format of a file name by its lower-cased extension; Unknown for anything else.
DocumentFormat document_format_from_extension(std::string_view path);

// The per-call configuration of one parse.
struct ParserConfig {
  std::uint64_t timeout_seconds = 300;
  std::map<std::string, std::string> environment_variables;
  std::map<std::string, std::string> options;
};

enum class ConfigValueKind : std::uint8_t { String, Integer, Float, Path, Choice };

struct ConfigValueType {
  ConfigValueKind kind = ConfigValueKind::String;
  std::vector<std::string> choices;  // only for Choice
  bool operator==(const ConfigValueType&) const = default;
};

// One entry of an adapter's configuration schema.
struct ConfigField {
  std::string name;
  std::string description;
  std::optional<std::string> default_value;
  std::optional<std::vector<std::string>> allowed_values;
  ConfigValueType value_type;
  bool required = false;
};

// The error of parsing, shared by the adapters, the script runner and the orchestrator.
struct ParserError {
  enum class Kind : std::uint8_t {
    SpacyLayout = 0,
    Docling = 1,
    MinerU = 2,
    SpacyCore = 3,
    LangExtract = 4,
    InitializationFailed = 5,
    ExecutionFailed = 6,
    Timeout = 7,
    OutputParsing = 8,
    UnsupportedFormat = 9,
    ResourceRequirements = 10,
    PythonExecution = 11,
  };
  Kind kind;
  std::string parser;   // the variants that name a parser
  std::string message;  // message, stderr (ExecutionFailed) or format (UnsupportedFormat)
  std::int32_t exit_code = 0;
  std::uint64_t seconds = 0;

  static ParserError initialization_failed(std::string parser, std::string message);
  static ParserError execution_failed(std::string parser, std::string stderr_text, std::int32_t exit_code);
  static ParserError timeout(std::string parser, std::uint64_t seconds);
  static ParserError output_parsing(std::string parser, std::string message);
  static ParserError unsupported_format(std::string parser, std::string format);
  static ParserError python_execution(std::string message);

  // The display text, for example "Parser timeout: python exceeded 30 seconds".
  std::string to_string() const;
};

template <class T>
using ParseResult = tl::expected<T, ParserError>;

}  // namespace vz::documents
