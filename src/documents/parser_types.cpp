/*
 * Turns parser types and parsing errors into text, and derives a document's format from its path
 * without opening the file. The path functions form a chain: the last component is cut out first,
 * then the bytes after its last dot, and two public readers apply their own rule for bytes that
 * are not UTF-8. The format lookup builds on the reader that returns an owned string. Errors are
 * built by small factories that fill one shared record, and the display text later picks the
 * fields that matter for its kind. No state is kept here between calls.
 */
#include "documents/parser_types.h"

#include "documents/text_utils.h"
#include "common/utf8.h"

#include <fmt/format.h>

namespace vz::documents {

// The returned views point at string literals, so they stay valid for the whole run. The switch
// has no default, which lets a compiler warn when a new enumerator lacks a case.
std::string_view parser_type_debug(ParserType type) {
  switch (type) {
    case ParserType::SpacyLayout: return "SpacyLayout";
    case ParserType::Docling: return "Docling";
    case ParserType::MinerU: return "MinerU";
    case ParserType::SpacyCore: return "SpacyCore";
    case ParserType::LangExtract: return "LangExtract";
    case ParserType::PyMuPdf: return "PyMuPdf";
    case ParserType::PdfPlumber: return "PdfPlumber";
    case ParserType::Gliner: return "Gliner";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string_view parser_type_name(ParserType type) {
  switch (type) {
    case ParserType::SpacyLayout: return "spacy_layout";
    case ParserType::Docling: return "docling";
    case ParserType::MinerU: return "mineru";
    case ParserType::SpacyCore: return "spacy_core";
    case ParserType::LangExtract: return "lang_extract";
    case ParserType::PyMuPdf: return "pymupdf";
    case ParserType::PdfPlumber: return "pdfplumber";
    case ParserType::Gliner: return "gliner";
  }
  return "unknown";
}

namespace {

// The last component of a path, or nothing for a path ending in "/", "." or "..".
std::optional<std::string_view> last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, so "in/a.pdf/" yields "a.pdf". A lone "/" keeps its slash,
  // leaves an empty name and is rejected below.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The bytes after the last "." of the last component, or nothing when there is no extension.
std::optional<std::string_view> extension_bytes(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  // A dot at position 0 marks a hidden file, not an extension: ".profile" has none, while
  // "a.tar.gz" gives "gz". A trailing dot, as in "a.", gives an empty extension rather than
  // nothing.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace

// The result is a view into the caller's path, so it must not outlive that buffer; a view taken
// from a temporary string would dangle.
std::optional<std::string_view> raw_file_extension(std::string_view path) {
  auto ext = extension_bytes(path);
  if (!ext || !utf8::is_valid(*ext)) return std::nullopt;
  return ext;
}

std::optional<std::string> file_extension(std::string_view path) {
  auto ext = extension_bytes(path);
  if (!ext) return std::nullopt;
  // Bad bytes become an empty string instead of nothing, so a caller can still tell that a dot was
  // there. The copy also frees the result from the path's lifetime.
  return utf8::is_valid(*ext) ? std::string(*ext) : std::string();
}

DocumentFormat document_format_from_extension(std::string_view path) {
  auto ext = file_extension(path);
  if (!ext) return DocumentFormat::Unknown;
  // Lower-casing once lets the comparisons below use lower-case literals only: "Report.PDF"
  // becomes "pdf" and maps to Pdf. An empty extension matches none of them and ends as Unknown.
  const std::string e = unicode_lower(*ext);
  if (e == "pdf") return DocumentFormat::Pdf;
  if (e == "doc" || e == "docx") return DocumentFormat::Docx;
  if (e == "htm" || e == "html") return DocumentFormat::Html;
  if (e == "txt") return DocumentFormat::Text;
  if (e == "md" || e == "markdown") return DocumentFormat::Markdown;
  if (e == "rtf") return DocumentFormat::Rtf;
  if (e == "odt") return DocumentFormat::Odt;
  if (e == "xls" || e == "xlsx") return DocumentFormat::Xlsx;
  if (e == "ppt" || e == "pptx") return DocumentFormat::Pptx;
  if (e == "epub") return DocumentFormat::Epub;
  return DocumentFormat::Unknown;
}

// The factories fill the record by position (kind, parser, message, exit_code, seconds), so
// reordering its fields would break them. Trailing fields left out keep their default of 0.
ParserError ParserError::initialization_failed(std::string parser, std::string message) {
  return ParserError{Kind::InitializationFailed, std::move(parser), std::move(message)};
}
ParserError ParserError::execution_failed(std::string parser, std::string stderr_text, std::int32_t exit_code) {
  return ParserError{Kind::ExecutionFailed, std::move(parser), std::move(stderr_text), exit_code};
}
ParserError ParserError::timeout(std::string parser, std::uint64_t seconds) {
  // The empty message and the 0 exit code are there only to reach seconds, the fifth field.
  return ParserError{Kind::Timeout, std::move(parser), {}, 0, seconds};
}
ParserError ParserError::output_parsing(std::string parser, std::string message) {
  return ParserError{Kind::OutputParsing, std::move(parser), std::move(message)};
}
ParserError ParserError::unsupported_format(std::string parser, std::string format) {
  return ParserError{Kind::UnsupportedFormat, std::move(parser), std::move(format)};
}
ParserError ParserError::python_execution(std::string message) {
  // The parser stays empty because the display text of this kind prints the message alone.
  return ParserError{Kind::PythonExecution, {}, std::move(message)};
}

std::string ParserError::to_string() const {
  switch (kind) {
    case Kind::SpacyLayout: return fmt::format("SpaCy Layout parser error: {}", message);
    case Kind::Docling: return fmt::format("Docling parser error: {}", message);
    case Kind::MinerU: return fmt::format("MinerU parser error: {}", message);
    case Kind::SpacyCore: return fmt::format("SpaCy Core parser error: {}", message);
    case Kind::LangExtract: return fmt::format("LangExtract parser error: {}", message);
    case Kind::InitializationFailed: return fmt::format("Parser initialization failed: {} - {}", parser, message);
    case Kind::ExecutionFailed:
      // The exit code is printed before the stderr text, the reverse of the factory's argument
      // order: execution_failed("mineru", "boom", 2) ends in "mineru - exit code: 2, stderr:
      // boom". The stderr text is an argument, not part of the format string, so braces in it are
      // printed as they are.
      return fmt::format("Parser execution failed: {} - exit code: {}, stderr: {}", parser, exit_code, message);
    case Kind::Timeout: return fmt::format("Parser timeout: {} exceeded {} seconds", parser, seconds);
    case Kind::OutputParsing: return fmt::format("Output parsing failed: {} - {}", parser, message);
    case Kind::UnsupportedFormat: return fmt::format("Unsupported document format for parser {}: {}", parser, message);
    case Kind::ResourceRequirements:
      return fmt::format("Resource requirements not met for parser {}: {}", parser, message);
    case Kind::PythonExecution: return fmt::format("Python execution error: {}", message);
  }
  return message;
}

}  // namespace vz::documents
