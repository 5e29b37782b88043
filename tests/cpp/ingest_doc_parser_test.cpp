// The doc-parser branch's decisions that need no parser: profile names, the work file's extension
// from the MIME type or the content, and the per-child time limit.
#include "ingest/doc_parser.h"

#include <gtest/gtest.h>

namespace vz::ingest {
namespace {

using documents::ParserType;

// Table-driven checks of three pure functions, with no file opened and no parser run. A profile
// name gives a parser type or nothing, while a MIME type and content give either an extension or a
// refusal message, so both outcomes fit in one expected string. The tests share no state and can
// run in any order.
TEST(DocParserBranch, ProfileNames) {
  const std::pair<const char*, ParserType> accepted[] = {
      {"spacy_layout", ParserType::SpacyLayout}, {"SpacyLayout", ParserType::SpacyLayout},
      {"Docling", ParserType::Docling},          {"mineru", ParserType::MinerU},
      {"spacy_core", ParserType::SpacyCore},     {"spacycore", ParserType::SpacyCore},
      {"lang_extract", ParserType::LangExtract}, {"LANGEXTRACT", ParserType::LangExtract},
      {"PyMuPDF", ParserType::PyMuPdf},          {"pdfplumber", ParserType::PdfPlumber},
      {"gliner", ParserType::Gliner},            {"gliner-v2", ParserType::Gliner},
      {"GLINER_V2", ParserType::Gliner},
  };
  for (const auto& [text, type] : accepted) EXPECT_EQ(parser_type_from_profile(text), type) << text;
  // Names are not trimmed, and a space does not stand in for the separator: "gliner-v2" is
  // accepted above, "gliner v2" is not.
  for (const char* text : {"gliner v2", "", "docling ", "pdf"}) EXPECT_FALSE(parser_type_from_profile(text)) << text;
}

TEST(DocParserBranch, ExtensionFromMimeOrContent) {
  const std::string zip = std::string("PK\x03\x04", 4);
  auto zip_with = [&](const std::string& inner, size_t pad_to = 64) {
    std::string z = zip + inner;
    // Taking the larger size keeps a long `inner` from being cut. A `pad_to` of 29 is one byte
    // short of a ZIP local file header's fixed 30 bytes, and there even "ppt/" leaves the result
    // at .docx.
    z.resize(std::max(pad_to, z.size()), '\0');
    return z;
  };
  struct Case {
    std::optional<std::string> mime;
    std::string content;
    std::string expected;  // the extension, or the refusal message
  };
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // A listed MIME type decides alone, so empty content passes and image/png is refused despite its
  // %PDF bytes. Matching is case-sensitive: "Application/PDF" gets .pdf only from the content. In
  // a ZIP, "word/" wins over an earlier "xl/", and .docx is the fallback; after 2000 filler bytes
  // "ppt/" starts at offset 2004, too late to count.
  const Case cases[] = {
      {"application/pdf", "", ".pdf"},
      {docx, "", ".docx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "", ".pptx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "", ".xlsx"},
      {"text/html", "", ".html"},
      {"text/markdown", "", ".md"},
      {"text/plain", "", ".txt"},
      {"application/json", "", ".json"},
      {"application/epub+zip", "", ".epub"},
      {"image/png", "%PDF-1.4", "doc_parser: non-document MIME type 'image/png', skipping"},
      {"video/mp4", "", "doc_parser: non-document MIME type 'video/mp4', skipping"},
      {"application/x-thing", "%PDF-1.4", ".pdf"},
      {"Application/PDF", "%PDF", ".pdf"},
      {"Application/PDF", "%PD", "doc_parser: unrecognized MIME type 'Application/PDF'"},
      {std::nullopt, zip_with("ppt/slide1.xml"), ".pptx"},
      {std::nullopt, zip_with("xl/ then word/"), ".docx"},
      {std::nullopt, zip_with("xl/sheet"), ".xlsx"},
      {"application/octet-stream", zip_with("nothing"), ".docx"},
      {std::nullopt, zip_with("", 29), ".docx"},
      {std::nullopt, zip_with("ppt/", 29), ".docx"},
      {std::nullopt, zip_with(std::string(2000, 'x') + "ppt/"), ".docx"},  // only the first 2000 bytes count
      {std::nullopt, "%PDF-1.7", ".pdf"},
      {"application/octet-stream", "hello world!",
       "doc_parser: unsupported content (mime=Some(\"application/octet-stream\"), magic=68 65 6c 6c 6f 20 77 6f), skipping"},
      {std::nullopt, "abc", "doc_parser: unsupported content (mime=None, magic=3 bytes), skipping"},
  };
  for (const auto& c : cases) {
    auto got = doc_parser_extension(c.mime, c.content);
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.mime.value_or("None") << " / " << c.content.substr(0, 12);
  }
}

TEST(DocParserBranch, ChildTimeLimitInWholeSeconds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(parse_timeout_seconds(60s), 60u);
  EXPECT_EQ(parse_timeout_seconds(1500ms), 1u);
  // Fractions are dropped, as 1500ms gives 1, but the result is raised to at least 1, since 500ms
  // would otherwise become 0.
  EXPECT_EQ(parse_timeout_seconds(500ms), 1u);
  // The largest nanosecond count, 2^63 - 1, is about 9223372036.85 seconds; the whole part exceeds
  // 32 bits and must come back unclipped.
  EXPECT_EQ(parse_timeout_seconds(std::chrono::nanoseconds::max()), 9223372036u);
}

}  // namespace
}  // namespace vz::ingest
