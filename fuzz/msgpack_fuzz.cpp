// The MessagePack decoder of the DAVA document records; a record it reads encodes back to one it
// reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dava/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vz::dava::msgpack::MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  auto meta = vz::dava::msgpack::decode_doc_metadata(src);
  if (!meta) return 0;
  const std::string again = vz::dava::msgpack::encode_doc_metadata(*meta);
  vz::dava::msgpack::MemorySource again_src(again);
  auto back = vz::dava::msgpack::decode_doc_metadata(again_src);
  if (!back || !(*back == *meta)) std::abort();
  return 0;
}
