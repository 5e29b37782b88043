// The content typer on arbitrary bodies: base64 and compression layers peeled under the default
// limits, MIME and charset settled, structured text (JSON, XML, YAML, TOML) flattened. The first
// byte picks the hints a caller would give. Where the YAML plain-scalar fast path answers for a
// body, the YAML library must read the same value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "content_typer/config.h"
#include "content_typer/structured.h"
#include "content_typer/unwrap_loop.h"

namespace ct = vz::content_typer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const ct::ContentTyperConfig config = ct::default_content_typer_config();
  static const char* const kTypes[] = {nullptr, "application/json", "application/xml", "text/yaml",
                                       "application/toml", "text/plain; charset=shift_jis", "application/gzip",
                                       "application/octet-stream"};
  static const char* const kEncodings[] = {nullptr, "gzip", "deflate", "br", "zstd", "x-bzip2", "xz", "identity"};
  const uint8_t pick = data[0];
  ct::ContentTyperInput input;
  input.data = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (const char* t = kTypes[pick & 7]) input.content_type = t;
  if (const char* e = kEncodings[(pick >> 3) & 7]) input.content_encoding = e;
  if (pick & 0x40) input.filename = "upload.bin";
  input.is_base64 = (pick & 0x80) != 0;
  (void)ct::run_unwrap_loop(input, config);
  (void)ct::parse_structured_text(input.data, kTypes[pick & 7] ? kTypes[pick & 7] : "", 8, 3);
  // The fast path sees decoded text only, which is valid UTF-8 (values compared as written, so
  // that NaN equals NaN).
  if (vz::is_valid_utf8(input.data) && ct::yaml_plain_scalar(input.data)) {
    auto library = ct::read_yaml_by_library(input.data);
    if (!library || ct::read_yaml(input.data)->dump() != library->dump()) __builtin_trap();
  }
  return 0;
}
