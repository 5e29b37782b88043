// The small MessagePack codec of the DAVA document records.
// The encoder writes the shortest form of every unsigned integer, string, array and map header.
// The decoder reads one DocMetadata record, as an array of five elements or as a map keyed by
// field name or position, nested at most kMaxDepth levels, with fixed error texts.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vz::dava {

// The metadata record stored before each document's fingerprint block.
struct DocMetadata {
  uint64_t doc_id = 0;
  std::string filename;
  uint64_t content_hash = 0;
  uint64_t ingested_at = 0;
  std::map<std::string, std::string> attributes;

  bool operator==(const DocMetadata&) const = default;
};

namespace msgpack {

inline constexpr int kMaxDepth = 1023;

void write_uint(std::string& out, uint64_t v);
void write_str(std::string& out, std::string_view s);
void write_array_header(std::string& out, uint32_t n);
void write_map_header(std::string& out, uint32_t n);

// The five-element array form of a record.
std::string encode_doc_metadata(const DocMetadata& meta);

// Where the decoder reads from. read_exact returns 0, an errno value, or kShortRead (error.h).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int read_exact(void* dst, size_t n) = 0;
  // Bytes left before the end; lengths beyond it are refused before anything is allocated.
  virtual uint64_t remaining() const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  int read_exact(void* dst, size_t n) override;
  uint64_t remaining() const override { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Decodes one record; the error is the decoder's text (without the DavaError prefix).
tl::expected<DocMetadata, std::string> decode_doc_metadata(ByteSource& src);

}  // namespace msgpack
}  // namespace vz::dava
