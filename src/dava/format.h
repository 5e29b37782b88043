// DAVA index files: writer and reader.
//
// Layout (integers little-endian): a 76-byte header (magic "DAVA", version, flags, document count,
// two reserved words, the offsets of the document table and of two further tables, two more
// reserved words); per document a MessagePack DocMetadata record followed by its fingerprint block
// (u64 count, then the distinct n-mers ascending); the document table (28-byte entries: doc_id,
// metadata offset, fingerprint-block offset, u32 block length); two further tables, always empty.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dava/atomic_file.h"
#include "dava/error.h"
#include "dava/msgpack.h"

namespace vz::dava {

inline constexpr uint32_t kDavaMagic = 0x41564144;  // the bytes "DAVA" read little-endian
inline constexpr uint64_t kHeaderSize = 76;
inline constexpr uint64_t kDocumentEntrySize = 28;
// A block length is a u32: 8 + 8 * n must stay within 4294967295.
inline constexpr uint64_t kMaxDocumentFingerprints = 536870910;

struct DavaHeader {
  uint32_t version = 1;
  bool flag_first = true;
  bool flag_second = false;
  uint64_t document_count = 0;
  uint64_t reserved1 = 0;
  uint64_t reserved2 = 0;
  uint64_t document_table_offset = 0;
  uint64_t second_table_offset = 0;
  uint64_t third_table_offset = 0;
  uint64_t reserved3 = 0;
  uint64_t reserved4 = 0;
};

struct DavaDocument {
  DocMetadata metadata;
  uint64_t doc_id = 0;                // from the document table entry
  std::vector<uint64_t> fingerprints;  // distinct, ascending
};

// The first 16 characters of a SHA-256 hex text read as a hexadecimal number; 0 when they do not
// read as one.
uint64_t doc_id_from_hex(std::string_view sha256_hex);

// "{sha256_hex}-{nmers_1}-{nmers_2}{suffix}".
std::string dava_file_name(std::string_view sha256_hex, uint64_t nmers_1, uint64_t nmers_2, std::string_view suffix);

// Sorts n-mers ascending and drops repeats, in place.
void sort_distinct(std::vector<uint64_t>& values);
// The same into a new list.
std::vector<uint64_t> sorted_distinct(std::span<const uint64_t> values);

// Writes one document's fingerprints to output_dir/"{hex}-{n1}-{n2}{suffix}" and returns that path;
// returns "" without touching the file system when `fingerprints` is empty. The file is written
// under a temporary name in the same directory and renamed into place. A suffix holding "/" or
// NUL is refused.
tl::expected<std::string, DavaError> write_dava_file(std::span<const uint64_t> fingerprints,
                                                     std::string_view sha256_hex, std::string_view output_dir,
                                                     std::string_view suffix, uint64_t nmers_1, uint64_t nmers_2);
// The same taking the n-mers over: they are sorted in place, not copied. `made`, when given,
// follows the file written (see MadeFiles).
tl::expected<std::string, DavaError> write_dava_file_in_place(std::vector<uint64_t>&& fingerprints,
                                                              std::string_view sha256_hex, std::string_view output_dir,
                                                              std::string_view suffix, uint64_t nmers_1,
                                                              uint64_t nmers_2, MadeFiles* made = nullptr);
// The same with a given ingestion time (seconds since the Unix epoch) in place of the clock.
tl::expected<std::string, DavaError> write_dava_file_at(std::span<const uint64_t> fingerprints,
                                                        std::string_view sha256_hex, std::string_view output_dir,
                                                        std::string_view suffix, uint64_t nmers_1, uint64_t nmers_2,
                                                        uint64_t ingested_at);

// A read-only file with an 8192-byte read buffer; every length read from the file is checked
// against the file's size before anything is allocated for it.
class DavaReader final : public msgpack::ByteSource {
 public:
  DavaReader(DavaReader&& other) noexcept;
  DavaReader& operator=(DavaReader&&) = delete;
  ~DavaReader() override;

  int read_exact(void* dst, size_t n) override;
  uint64_t remaining() const override { return pos_ < size_ ? size_ - pos_ : 0; }
  void seek(uint64_t pos);
  uint64_t position() const { return pos_; }
  uint64_t size() const { return size_; }

 private:
  friend tl::expected<std::pair<DavaReader, DavaHeader>, DavaError> open_dava_file(const std::string& path);
  DavaReader(int fd, uint64_t size);

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;  // logical position
  std::vector<uint8_t> buf_;
  uint64_t buf_start_ = 0;  // file offset of buf_[0]
  size_t buf_len_ = 0;
};

// Opens the file and reads its header; only the magic is checked.
tl::expected<std::pair<DavaReader, DavaHeader>, DavaError> open_dava_file(const std::string& path);

// Reads every document of the document table, in table order.
tl::expected<std::vector<DavaDocument>, DavaError> read_dava_documents(DavaReader& reader, const DavaHeader& header);

}  // namespace vz::dava
