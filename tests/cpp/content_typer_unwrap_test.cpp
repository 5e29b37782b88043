/*
 * Exercises the content typer from the outside: most tests pass bytes and optional header values
 * to run_unwrap_loop through the helper run, which turns an error into an exception. They then
 * read the result through text_of and data_of, which need the original input because an output
 * without peeled data stores no copy of it. Tests that expect an error call run_unwrap_loop
 * directly. The rest check the header parser, the type resolution and the signature sniffers on
 * their own, and the last test feeds randomly damaged bodies from a fixed seed.
 */
#include "content_typer/unwrap_loop.h"

#include <gtest/gtest.h>

#include <random>

#include "content_typer/decoders.h"
#include "content_typer/mime.h"
#include "content_typer_test_util.h"

using namespace vz::content_typer;
using namespace vz::content_typer::testing;

namespace {

// Shared by every test and never changed: a test that needs another limit copies it and alters the
// copy.
const ContentTyperConfig kDefaults = default_content_typer_config();

// The input holds only a view of data, so the caller's bytes must outlive the call. A temporary
// argument such as run(gzip(kText)) lives to the end of the full expression, which is long enough.
ContentTyperOutput run(std::string_view data, std::optional<std::string> content_type = std::nullopt,
                       std::optional<std::string> encoding = std::nullopt, std::optional<std::string> filename = std::nullopt,
                       bool is_base64 = false, const ContentTyperConfig& config = kDefaults) {
  ContentTyperInput in{data, std::move(content_type), std::move(encoding), std::move(filename), is_base64};
  auto out = run_unwrap_loop(in, config);
  if (!out) throw std::runtime_error(out.error().display());
  return std::move(*out);
}

// Text comes either as a range or as a string of its own. The range counts from the start of the
// peeled data if there is any, otherwise from the input, so input must be the very bytes given to
// run. No text gives nullopt, which differs from a text that is empty.
std::optional<std::string> text_of(const ContentTyperOutput& out, std::string_view input) {
  if (!out.has_text()) return std::nullopt;
  const std::string_view data = out.peeled_data ? std::string_view(*out.peeled_data) : input;
  return std::string(out.text_is_data ? data.substr(out.text_begin, out.text_size) : std::string_view(*out.text));
}

// Without peeled data this returns input itself. Passing "" therefore also proves that a layer was
// removed, since an untouched body would come back empty.
std::string data_of(const ContentTyperOutput& out, std::string_view input) {
  return std::string(out.peeled_data ? std::string_view(*out.peeled_data) : input);
}

const std::string kText = "The quarterly report lists every shipment, its route and its customs papers.";

TEST(ContentTypeHeader, Parsing) {
  // Type and charset are lower-cased, but the boundary keeps its case because it must match the
  // body exactly. Four pieces follow the type and only three count as parameters, so one of the
  // incomplete ones is dropped.
  ContentTypeHint h = parse_content_type("  Application/JSON ; Charset=\"UTF-8\"; boundary=AbC; junk ; x=");
  EXPECT_EQ(h.media_type, "application/json");
  EXPECT_EQ(h.charset, "utf-8");
  EXPECT_EQ(h.boundary, "AbC");
  EXPECT_EQ(h.parameters.size(), 3u);
  EXPECT_FALSE(h.is_multipart);
  // A blank header falls back to the generic type, while one that has parameters but no type keeps
  // an empty type.
  EXPECT_EQ(parse_content_type(" \t ").media_type, "application/octet-stream");
  EXPECT_EQ(parse_content_type(";charset=x").media_type, "");
  EXPECT_TRUE(parse_content_type("multipart/form-data; boundary=x").is_multipart);
}

TEST(UnwrapLoop, EmptyAndHints) {
  ContentTyperOutput out = run("");
  EXPECT_EQ(out.mime_type, "application/x-empty");
  EXPECT_EQ(out.charset, "utf-8");
  // Empty input still has a text, an empty one: a missing text would be nullopt and fail here.
  EXPECT_EQ(text_of(out, ""), "");
  EXPECT_EQ(out.category, ContentCategory::Ignore);
  // The ratio is fixed at 1 where dividing by the input size would be 0/0.
  EXPECT_EQ(out.expansion_ratio, 1.0);
  EXPECT_FALSE(out.original_mime);
  EXPECT_EQ(run("", "application/json").mime_type, "application/x-empty");
  // A blank header still counts as given, unlike the absent one above that leaves original_mime
  // unset.
  EXPECT_EQ(run(kText, "   ").original_mime, "application/octet-stream");
  out = run(kText, "Application/JSON; Charset=\"UTF-8\"; boundary=x");
  EXPECT_EQ(out.original_mime, "application/json");
  EXPECT_EQ(out.charset, "utf-8");
}

TEST(UnwrapLoop, CompressionAndBase64Layers) {
  const std::string gz = gzip(kText);
  ContentTyperOutput out = run(gz);
  EXPECT_EQ(out.unwrap_iterations, 1u);
  EXPECT_EQ(out.compression_type, CompressionType::Gzip);
  // The digest is of the compressed bytes as they arrived, not of the text they hold.
  EXPECT_EQ(out.pre_decode_sha256, sha256_hex(gz));
  EXPECT_FALSE(out.was_base64);
  EXPECT_EQ(data_of(out, gz), kText);
  EXPECT_EQ(text_of(out, gz), kText);
  // The cast keeps this from being an integer division, which would drop the fraction.
  EXPECT_DOUBLE_EQ(out.expansion_ratio, static_cast<double>(kText.size()) / gz.size());

  // A gzip body whose base64 needs no padding.
  std::string unpadded_text = kText;
  while (gzip(unpadded_text).size() % 3 != 0) unpadded_text += ".";
  // Base64 turns three bytes into four characters, so a body of 90 bytes gives 120 characters and
  // no "=". The loop above grows the text until the gzip size divides by three.
  const std::string unpadded = base64(gzip(unpadded_text));
  ASSERT_EQ(unpadded.find('='), std::string::npos);
  EXPECT_EQ(run(unpadded).unwrap_iterations, 2u);
  // With two layers the digest is taken between them: after the base64 is removed and before the
  // gzip is decompressed.
  EXPECT_EQ(run(unpadded).pre_decode_sha256, sha256_hex(gzip(unpadded_text)));
  for (const std::string& b64 : {base64(gz), base64(gz, 76)}) {
    for (bool forced : {false, true}) {
      // The caller's base64 flag must make no difference to a body that is recognised as base64
      // anyway.
      out = run(b64, std::nullopt, std::nullopt, std::nullopt, forced);
      EXPECT_EQ(out.unwrap_iterations, 2u) << b64;
      EXPECT_TRUE(out.was_base64);
      EXPECT_EQ(out.compression_type, CompressionType::Gzip);
      EXPECT_EQ(out.pre_decode_sha256, sha256_hex(gz));
      EXPECT_EQ(data_of(out, b64), kText);
    }
  }
  // Padded base64 of text: one layer. Base64 of base64: only the outer one.
  out = run(base64(kText));
  EXPECT_EQ(out.unwrap_iterations, 1u);
  EXPECT_TRUE(out.was_base64);
  EXPECT_EQ(data_of(out, ""), kText);
  out = run(base64(base64(kText)));
  EXPECT_EQ(out.unwrap_iterations, 1u);
  EXPECT_EQ(data_of(out, ""), base64(kText));
  // Unpadded base64 of text, and a word of twelve letters: not base64.
  const std::string unpadded_plain = base64("plain text!!");
  // Twelve bytes make sixteen characters, a valid base64 length without padding, so neither length
  // nor alphabet is what rules this string out.
  ASSERT_EQ(unpadded_plain.size(), 16u);
  EXPECT_EQ(run(unpadded_plain).unwrap_iterations, 0u);
  EXPECT_EQ(run("Encyclopedia").unwrap_iterations, 0u);
}

TEST(UnwrapLoop, IterationLimitAndContentEncoding) {
  const std::string triple = gzip(gzip(gzip(kText)));
  EXPECT_EQ(run(triple).unwrap_iterations, 3u);
  ContentTyperConfig two = kDefaults;
  two.max_unwrap_iterations = 2;
  ContentTyperOutput out = run(triple, std::nullopt, std::nullopt, std::nullopt, false, two);
  EXPECT_EQ(out.unwrap_iterations, 2u);
  // Reaching the limit is no error: the loop stops and hands back the innermost layer still
  // compressed.
  EXPECT_EQ(data_of(out, triple), gzip(kText));
  // The Content-Encoding step runs even with a limit of 0.
  ContentTyperConfig none = kDefaults;
  // With the loop switched off, any iteration counted below comes from the announced encoding
  // alone.
  none.max_unwrap_iterations = 0;
  // The coding name is matched without regard to case.
  EXPECT_EQ(run(gzip(kText), std::nullopt, "GZIP", std::nullopt, false, none).unwrap_iterations, 1u);
  // Only a single coding names a codec.
  const std::string gz = gzip(kText);
  EXPECT_EQ(run(gz, std::nullopt, "gzip, deflate", std::nullopt, false, none).unwrap_iterations, 0u);
  EXPECT_EQ(run(gz, std::nullopt, " gzip", std::nullopt, false, none).unwrap_iterations, 0u);
  EXPECT_EQ(run(gz, std::nullopt, "deflate", std::nullopt, false, none).unwrap_iterations, 0u);
  EXPECT_EQ(run(bzip2(kText), std::nullopt, "bzip2", std::nullopt, false, none).compression_type, CompressionType::Bzip2);
  // A corrupt announced body stays as it is, its digest taken.
  std::string corrupt = gz;
  corrupt[corrupt.size() / 2] ^= 0x5A;
  // A gzip stream ends with four bytes of checksum and four of length. The third byte from the end
  // lies in the length, so a decoder that survives the first damage still meets a wrong trailer.
  corrupt[corrupt.size() - 3] ^= 0x5A;
  out = run(corrupt, std::nullopt, "gzip");
  EXPECT_EQ(out.unwrap_iterations, 0u);
  EXPECT_EQ(out.compression_type, CompressionType::None);
  EXPECT_EQ(out.pre_decode_sha256, sha256_hex(corrupt));
  EXPECT_FALSE(out.peeled_data);
}

TEST(UnwrapLoop, BombsFailTheWholeCall) {
  // 1048576 zero bytes pass the 100:1 limit if they compress to fewer than 10486 bytes, and
  // deflate gets them down to roughly a thousand.
  const std::string bomb = gzip(std::string(1 << 20, '\0'));
  // The limit must hold on both routes, for a layer the loop detects and for one the header
  // announces. Unlike a corrupt body, it is not passed over.
  for (std::optional<std::string> encoding : {std::optional<std::string>(), std::optional<std::string>("gzip")}) {
    ContentTyperInput in{bomb, std::nullopt, encoding, std::nullopt, false};
    auto out = run_unwrap_loop(in, kDefaults);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ContentTyperError::Kind::DosLimit);
    // Only the two ends of the message are compared, as the ratio between them depends on how well
    // the compressor did.
    EXPECT_TRUE(out.error().display().starts_with("DoS limit exceeded: Decompression expansion ratio exceeded ("));
    EXPECT_TRUE(out.error().display().ends_with(":1 > 100.0:1)"));
  }
}

TEST(UnwrapLoop, ContainersBinaryAndStructuredText) {
  const std::string doc = docx();
  const std::string docx_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  ContentTyperOutput out = run(doc);
  EXPECT_EQ(out.mime_type, docx_type);
  // A docx is a ZIP archive, yet it is kept whole as a document and not peeled as a layer.
  EXPECT_EQ(out.unwrap_iterations, 0u);
  EXPECT_EQ(out.category, ContentCategory::Heavyweight);
  EXPECT_EQ(run(doc, "application/octet-stream", std::nullopt, "report.docx").mime_type, docx_type);

  out = run(png());
  EXPECT_EQ(out.mime_type, "image/png");
  EXPECT_EQ(out.charset, "binary");
  EXPECT_FALSE(out.has_text());
  EXPECT_EQ(out.category, ContentCategory::Binary);

  const std::string json = R"({"quantity": 1.5, "approved": true, "note": "ships on monday"})";
  ContentTyperConfig short_values = kDefaults;
  short_values.min_value_length = 4;
  // The header says plain text, but the content is recognised as JSON and wins.
  out = run(json, "text/plain", std::nullopt, std::nullopt, false, short_values);
  EXPECT_EQ(out.mime_type, "application/json");
  EXPECT_EQ(out.category, ContentCategory::Lightweight);
  ASSERT_TRUE(out.structured_data);
  // Numbers and booleans become strings too: 1.5 gives "1.5" and true gives "true".
  EXPECT_EQ(out.structured_data->entries,
            (FlatEntries{{"approved", "true"}, {"note", "ships on monday"}, {"quantity", "1.5"}}));

  // Ignored content keeps its text as detected, without normalisation.
  ContentTyperConfig ignore_text = kDefaults;
  ignore_text.ignore_types = std::vector<std::string>{"text/plain"};
  out = run("  spaced text  ", "text/plain", std::nullopt, std::nullopt, false, ignore_text);
  EXPECT_EQ(out.category, ContentCategory::Ignore);
  EXPECT_EQ(text_of(out, "  spaced text  "), "  spaced text  ");
  // The same input under the defaults loses its outer spaces, which shows that the ignore list
  // made the difference above.
  EXPECT_EQ(text_of(run("  spaced text  ", "text/plain"), "  spaced text  "), "spaced text");
}

TEST(MimeResolution, SourcesBySpecificity) {
  auto resolve = [](std::string_view data, std::optional<std::string> name, std::optional<std::string> hint,
                    bool skip = false) { return resolve_mime(data, name, hint, skip, kDefaults); };
  EXPECT_EQ(resolve("", std::nullopt, "application/json"), "application/x-empty");
  EXPECT_EQ(resolve(png(), std::nullopt, std::nullopt), "image/png");
  EXPECT_EQ(resolve("plain ascii", std::nullopt, std::nullopt), "application/octet-stream");
  EXPECT_EQ(resolve("plain ascii", std::nullopt, "application/json"), "application/json");
  // The file name outranks a header that is only text/plain, which scores 1 on the scale checked
  // below.
  EXPECT_EQ(resolve("plain ascii", "data.json", "text/plain"), "application/json");
  EXPECT_EQ(resolve(png(), std::nullopt, "application/octet-stream"), "image/png");
  // Two specific types disagree here, and the signature in the bytes beats the header.
  EXPECT_EQ(resolve(png(), std::nullopt, "image/jpeg"), "image/png");
  EXPECT_EQ(resolve("plain ascii", std::nullopt, "application/gzip"), "application/gzip");
  EXPECT_EQ(resolve(docx(), "report.docx", "application/octet-stream", true),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // Only the last suffix counts, and a leading dot, as in ".bashrc", does not start one.
  EXPECT_EQ(mime_from_extension("archive.tar.gz"), "application/gzip");
  EXPECT_FALSE(mime_from_extension(".bashrc"));
  EXPECT_FALSE(mime_from_extension("README"));
  EXPECT_EQ(mime_specificity("Binary/Octet-Stream", kDefaults), 0);
  EXPECT_EQ(mime_specificity("text/plain", kDefaults), 1);
  EXPECT_EQ(mime_specificity("application/x-xz", kDefaults), 2);
  EXPECT_TRUE(is_specific_mime("application/x-empty", kDefaults));
}

// A compound document whose root entry names the Word class.
std::string ole_word_document() {
  // Three blocks of 512 bytes: the header, then sectors 0 and 1. Everything not set below stays
  // zero.
  std::string d(1536, '\0');
  d.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  d[0x1E] = 9;  // 512-byte sectors
  d[0x30] = 0;  // directory in sector 0, at byte 512
  // The explicit length is needed because the class id contains zero bytes, at which a plain C
  // string would end.
  const std::string clsid("\x06\x09\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
  // A directory entry keeps its class id at offset 0x50, so the root entry's lies at 512 + 80 =
  // 592.
  d.replace(512 + 0x50, 16, clsid);
  return d;
}

TEST(MagicTable, Signatures) {
  // Samples with zero bytes are built with an explicit length. The video sample splits its literal
  // after \x18, because the "f" that follows is a hex digit and would be read into the escape. The
  // bare compound-document signature gives only the storage type; the class id makes it a Word
  // file.
  const std::pair<std::string, std::string> cases[] = {
      {"", "application/x-empty"},
      {"hello", "application/octet-stream"},
      {"%PDF-1.7", "application/pdf"},
      {gzip("x"), "application/gzip"},
      {bzip2("x"), "application/x-bzip2"},
      {xz("x"), "application/x-xz"},
      {zstd("x"), "application/zstd"},
      {png(), "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x18" "ftypisom", 12), "video/mp4"},
      {"OggS", "audio/ogg"},
      {"<?xml version=\"1.0\"?>", "text/xml"},
      {"BMW makes cars", "application/octet-stream"},
      {docx(), "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {zip_of({{"mimetype", "application/epub+zip"}, {"META-INF/container.xml", "<c/>"}}), "application/epub+zip"},
      {zip_of({{"mimetype", "application/vnd.oasis.opendocument.text"}}), "application/vnd.oasis.opendocument.text"},
      {zip_of({{"notes.txt", "x"}}), "application/zip"},
      {ole_word_document(), "application/msword"},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), "application/x-ole-storage"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(sniff_mime_from_magic(data), want) << data.substr(0, 12);
  // An Office entry past the first MiB is not looked for.
  std::string far = zip_of({{"padding.bin", std::string(kMagicReadLimit, 'p')}, {"word/document.xml", "<w/>"}});
  EXPECT_EQ(sniff_mime_from_magic(far), "application/zip");
}

TEST(UnwrapSniffers, Predicates) {
  EXPECT_EQ(sniff_compression_magic("\x1F\x8B"), CompressionType::Gzip);
  EXPECT_EQ(sniff_compression_magic("BZh"), CompressionType::Bzip2);
  EXPECT_EQ(sniff_compression_magic("\x28\xB5\x2F\xFD"), CompressionType::Zstd);
  // The literal is split for the same reason as in the table: "7" would otherwise join the escape
  // \xFD.
  EXPECT_EQ(sniff_compression_magic(std::string("\xFD" "7zXZ\0", 6)), CompressionType::Xz);
  EXPECT_FALSE(sniff_compression_magic("\x1F"));
  EXPECT_TRUE(looks_like_base64("aGVsbG8gd29ybGQ="));
  // Dropping the "=" leaves 15 characters, which is no multiple of four. The next case keeps 16
  // but has a "." outside the alphabet.
  EXPECT_FALSE(looks_like_base64("aGVsbG8gd29ybGQ"));
  EXPECT_FALSE(looks_like_base64("aGVs.G8gd29ybGQ="));
  EXPECT_TRUE(is_container_mime("application/vnd.ms-excel"));
  EXPECT_FALSE(is_container_mime("application/zip"));
  EXPECT_TRUE(looks_like_zip_container(docx()));
  EXPECT_FALSE(looks_like_zip_container(zip_of({{"notes.txt", "x"}})));
}

// Damaged and spliced bodies of every kind: each call returns a result or a limit error.
TEST(UnwrapLoop, DamagedInputsNeverFailOtherwise) {
  const std::string seeds[] = {gzip(kText), bzip2(kText), xz(kText), zstd(kText), base64(gzip(kText)), docx(), png(),
                               "{\"a\": {\"b\": [1, \"x\"]}}", "a: 1\nb: [1, 2]\n", "[t]\nk = 1\n", "<a x='1'><b>t</b></a>",
                               "---\n- &a [*a]\n", "\xEF\xBB\xBF\xFF\xFE"};
  const std::optional<std::string> types[] = {std::nullopt, "text/plain", "application/json", "application/yaml",
                                              "text/xml", "application/toml"};
  // A fixed seed makes each run try the same inputs, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string s = seeds[rng() % std::size(seeds)];
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      switch (rng() % 3) {
        // The check for an empty string also prevents a modulo by zero, since an earlier cut may
        // have left nothing. The "+ 1" in the next case does the same and allows the full length.
        case 0: if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng()); break;
        case 1: s.resize(rng() % (s.size() + 1)); break;
        default: s += seeds[rng() % std::size(seeds)]; break;
      }
    }
    // The input views s, so s must not change before the call returns. Braced initialisers are
    // evaluated left to right, which keeps the order of the random draws fixed.
    ContentTyperInput in{s, types[rng() % std::size(types)],
                         rng() % 3 == 0 ? std::optional<std::string>("gzip") : std::nullopt, std::nullopt, rng() % 10 == 0};
    auto out = run_unwrap_loop(in, kDefaults);
    if (!out) {
      EXPECT_EQ(out.error().kind, ContentTyperError::Kind::DosLimit);
    }
  }
}

}  // namespace
