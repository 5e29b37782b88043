// Before <filesystem>: its <iomanip> puts std::quoted in reach of the unqualified call inside.
#include "common/debug_form.h"
#include "dava/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/file.h"
#include "dava/atomic_file.h"
#include "common/text.h"
#include "common/threads.h"

namespace vz::dava {

static_assert(std::endian::native == std::endian::little,
              "fingerprint blocks are copied to and from memory as little-endian u64 values");

namespace {

constexpr size_t kReadBufferSize = 8192;

void store_le(char* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void put_le(std::string& out, uint64_t v, int bytes) {
  char buf[8];
  store_le(buf, v, bytes);
  out.append(buf, static_cast<size_t>(bytes));
}

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A path with a NUL byte would be cut short by the system calls and name another file.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
DavaError nul_in_path() { return DavaError::io("file name contained an unexpected NUL byte"); }

DavaError truncated_block() { return DavaError::serialization("io error: unexpected end of file"); }

bool strictly_ascending(std::span<const uint64_t> v) {
  return std::adjacent_find(v.begin(), v.end(), std::greater_equal<uint64_t>()) == v.end();
}

void insertion_sort(uint64_t* a, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const uint64_t x = a[i];
    size_t j = i;
    for (; j > 0 && a[j - 1] > x; --j) a[j] = a[j - 1];
    a[j] = x;
  }
}

// Sorts a run of values by comparison: insertion sort when it is short, else std::sort, so that
// no input makes the radix sort below worse than O(n log n).
void sort_run(uint64_t* a, size_t n) {
  if (n <= 32) {
    insertion_sort(a, n);
  } else {
    std::sort(a, a + n);
  }
}

// Sorts one bucket of the distribution below from `in` into `out`: its values agree on every bit
// from `bits` up. Two 8-bit digits below `bits` go by an LSD radix sort through `scratch` (the
// bucket is small enough to stay in cache); the values then still agreeing on every bit they were
// sorted by are sorted on their own.
void sort_bucket(const uint64_t* in, uint64_t* out, size_t n, int bits, uint64_t* scratch) {
  if (n <= 32 || bits == 0) {  // short, or all equal
    std::copy(in, in + n, out);
    insertion_sort(out, bits == 0 ? 0 : n);
    return;
  }
  constexpr int kBits = 8;
  constexpr size_t kBuckets = size_t{1} << kBits;
  const int low = std::max(0, bits - 2 * kBits);
  std::array<uint32_t, 2 * kBuckets> counts{};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = in[i] >> low;
    ++counts[x & (kBuckets - 1)];
    ++counts[kBuckets + ((x >> kBits) & (kBuckets - 1))];
  }
  for (uint32_t* c : {&counts[0], &counts[kBuckets]}) {
    uint32_t sum = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      const uint32_t k = c[b];
      c[b] = sum;
      sum += k;
    }
  }
  // The second digit may reach past `bits`: those bits are the same in every value of the bucket.
  for (size_t i = 0; i < n; ++i) scratch[counts[(in[i] >> low) & (kBuckets - 1)]++] = in[i];
  for (size_t i = 0; i < n; ++i) {
    out[counts[kBuckets + ((scratch[i] >> (low + kBits)) & (kBuckets - 1))]++] = scratch[i];
  }
  if (low == 0) return;
  for (size_t i = 0; i < n;) {
    const uint64_t key = out[i] >> low;
    size_t j = i + 1;
    while (j < n && out[j] >> low == key) ++j;
    sort_run(out + i, j - i);
    i = j;
  }
}

// Lists from this many values on are sorted in parts side by side, at most this many.
constexpr size_t kSortPieceMinimum = 128 * 1024;
constexpr size_t kSortMostPieces = 8;

// Sorts `values` ascending. N-mers are hashes, spread evenly over their range: one distribution
// on the 11 highest bits in which the values differ, into a spare array, splits them into buckets
// small enough to sort in cache; each is sorted back into `values` by a radix sort on its next 16
// bits. Values that still agree on all those bits are sorted by comparison. A long list is
// distributed in parts side by side (each part counts its values per bucket, and writes them
// behind those of the parts before it in each bucket), and its buckets are sorted in runs side by
// side, each run with a scratch of its own.
void radix_sort(std::vector<uint64_t>& values) {
  constexpr int kBits = 11;
  uint64_t* a = values.data();
  const size_t n = values.size();
  const size_t parts = pieces_for(n, kSortPieceMinimum, kSortMostPieces);
  auto part_begin = [&](size_t k) { return n / parts * k; };
  auto part_end = [&](size_t k) { return k + 1 == parts ? n : n / parts * (k + 1); };

  std::vector<uint64_t> any(parts, 0), all(parts, ~uint64_t{0});
  rethrow_first(on_threads(parts, [&](size_t k) {
    uint64_t o = 0, d = ~uint64_t{0};
    for (size_t i = part_begin(k); i < part_end(k); ++i) {
      o |= a[i];
      d &= a[i];
    }
    any[k] = o;
    all[k] = d;
  }));
  uint64_t anything = 0, common = ~uint64_t{0};
  for (size_t k = 0; k < parts; ++k) {
    anything |= any[k];
    common &= all[k];
  }
  const uint64_t differ = anything ^ common;
  const int width = 64 - std::countl_zero(differ);  // the bits above are the same in every value
  if (width == 0) return;  // all equal
  const int top = std::min(width, kBits);
  const int shift = width - top;
  const size_t buckets = size_t{1} << top;
  const uint64_t mask = buckets - 1;

  // counts[k * buckets + b]: the values of part k in bucket b; then where part k writes them.
  std::vector<size_t> counts(parts * buckets, 0);
  rethrow_first(on_threads(parts, [&](size_t k) {
    size_t* c = counts.data() + k * buckets;
    for (size_t i = part_begin(k); i < part_end(k); ++i) ++c[(a[i] >> shift) & mask];
  }));
  std::vector<size_t> begin(buckets + 1, 0);
  size_t longest = 0;
  for (size_t b = 0; b < buckets; ++b) {
    size_t at = begin[b];
    for (size_t k = 0; k < parts; ++k) {
      const size_t c = counts[k * buckets + b];
      counts[k * buckets + b] = at;
      at += c;
    }
    begin[b + 1] = at;
    longest = std::max(longest, at - begin[b]);
  }
  // Not value-initialised: every element is written before it is read.
  const std::unique_ptr<uint64_t[]> spare(new uint64_t[n]);
  rethrow_first(on_threads(parts, [&](size_t k) {
    size_t* next = counts.data() + k * buckets;
    for (size_t i = part_begin(k); i < part_end(k); ++i) spare[next[(a[i] >> shift) & mask]++] = a[i];
  }));

  auto sort_buckets = [&](size_t from, size_t to) {
    const std::unique_ptr<uint64_t[]> scratch(new uint64_t[longest]);
    for (size_t b = from; b < to; ++b) {
      sort_bucket(spare.get() + begin[b], a + begin[b], begin[b + 1] - begin[b], shift, scratch.get());
    }
  };
  // Runs of about equal numbers of values: run k ends at the first bucket past k/parts of them.
  std::vector<size_t> bounds{0};
  for (size_t k = 1; k < parts; ++k) {
    size_t b = bounds.back();
    while (b < buckets && begin[b] < n / parts * k) ++b;
    bounds.push_back(b);
  }
  bounds.push_back(buckets);
  rethrow_first(on_threads(parts, [&](size_t k) { sort_buckets(bounds[k], bounds[k + 1]); }));
}

// `values` ascending and without repeats.
void sort_distinct_in_place(std::vector<uint64_t>& values) {
  if (values.size() < 256 || values.size() > UINT32_MAX) {
    std::sort(values.begin(), values.end());
  } else {
    radix_sort(values);
  }
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace

void sort_distinct(std::vector<uint64_t>& values) {
  if (strictly_ascending(values)) return;
  sort_distinct_in_place(values);
}

std::vector<uint64_t> sorted_distinct(std::span<const uint64_t> values) {
  std::vector<uint64_t> out(values.begin(), values.end());
  if (!strictly_ascending(values)) sort_distinct_in_place(out);
  return out;
}

uint64_t doc_id_from_hex(std::string_view sha256_hex) {
  return parse_u64_hex(sha256_hex.substr(0, 16)).value_or(0);
}

std::string dava_file_name(std::string_view sha256_hex, uint64_t nmers_1, uint64_t nmers_2, std::string_view suffix) {
  return fmt::format("{}-{}-{}{}", sha256_hex, nmers_1, nmers_2, suffix);
}

namespace {

uint64_t now_seconds() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock before 1970 is stored as 0.
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

// Writes `fingerprints`; when `owned` is given it holds the same n-mers and is taken over.
tl::expected<std::string, DavaError> write_values(std::span<const uint64_t> fingerprints, std::vector<uint64_t>* owned,
                                                  std::string_view sha256_hex, std::string_view output_dir,
                                                  std::string_view suffix, uint64_t nmers_1, uint64_t nmers_2,
                                                  uint64_t ingested_at, MadeFiles* made = nullptr) {
  if (fingerprints.empty()) return std::string();
  if (suffix.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return tl::unexpected(
        DavaError::invalid_format(fmt::format("file name suffix must not contain '/' or NUL: {}", vz::quoted(suffix))));
  }
  if (has_nul(output_dir) || has_nul(sha256_hex)) return tl::unexpected(nul_in_path());
  const uint64_t doc_id = doc_id_from_hex(sha256_hex);

  const std::filesystem::path dir{std::string(output_dir)};

  std::vector<uint64_t> values;
  if (owned != nullptr) {
    values = std::move(*owned);  // sorted without a copy; the caller's list is freed with it
    sort_distinct(values);
  } else {
    values = sorted_distinct(fingerprints);
  }
  if (values.size() > kMaxDocumentFingerprints) {
    return tl::unexpected(DavaError::serialization(fmt::format(
        "a document holds at most {} fingerprints, this one {}", kMaxDocumentFingerprints, values.size())));
  }

  // Header, the document's MessagePack record and the block count, in one buffer: the record is
  // written in place (the encoding of a DocMetadata whose attributes are nmers_1, nmers_2 and
  // object_id, in that key order), then the header, whose offsets follow from its size.
  char n1_text[24], n2_text[24];
  const std::string_view n1_digits(n1_text, static_cast<size_t>(fmt::format_to(n1_text, "{}", nmers_1) - n1_text));
  const std::string_view n2_digits(n2_text, static_cast<size_t>(fmt::format_to(n2_text, "{}", nmers_2) - n2_text));
  std::string object_id;
  object_id.reserve(sha256_hex.size() + n1_digits.size() + n2_digits.size() + 2);
  object_id.append(sha256_hex).append(1, '-').append(n1_digits).append(1, '-').append(n2_digits);

  std::string head;
  head.reserve(kHeaderSize + 160 + 2 * sha256_hex.size() + 8);
  head.resize(kHeaderSize);
  msgpack::write_array_header(head, 5);
  msgpack::write_uint(head, doc_id);
  msgpack::write_str(head, sha256_hex);
  msgpack::write_uint(head, doc_id);  // content_hash
  msgpack::write_uint(head, ingested_at);
  msgpack::write_map_header(head, 3);
  msgpack::write_str(head, "nmers_1");
  msgpack::write_str(head, n1_digits);
  msgpack::write_str(head, "nmers_2");
  msgpack::write_str(head, n2_digits);
  msgpack::write_str(head, "object_id");
  msgpack::write_str(head, object_id);
  const uint64_t record_size = head.size() - kHeaderSize;

  const uint64_t metadata_offset = kHeaderSize;
  const uint64_t fingerprints_offset = metadata_offset + record_size;
  const uint64_t fingerprints_length = 8 + 8 * static_cast<uint64_t>(values.size());
  const uint64_t document_table_offset = fingerprints_offset + fingerprints_length;
  const uint64_t second_table_offset = document_table_offset + kDocumentEntrySize;
  const uint64_t third_table_offset = second_table_offset;  // the second table is empty

  char* header = head.data();
  store_le(header, kDavaMagic, 4);
  store_le(header + 4, 1, 4);  // version
  store_le(header + 8, 1, 4);  // flags: first set, second clear
  size_t at = 12;
  for (uint64_t word : {uint64_t{1}, uint64_t{0}, uint64_t{0}, document_table_offset, second_table_offset,
                        third_table_offset, uint64_t{0}, uint64_t{0}}) {
    store_le(header + at, word, 8);
    at += 8;
  }
  put_le(head, values.size(), 8);

  char table[kDocumentEntrySize];
  store_le(table, doc_id, 8);
  store_le(table + 8, metadata_offset, 8);
  store_le(table + 16, fingerprints_offset, 8);
  store_le(table + 24, fingerprints_length, 4);

  const std::filesystem::path path = dir / dava_file_name(sha256_hex, nmers_1, nmers_2, suffix);
  const std::string_view parts[] = {
      head, {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(uint64_t)}, {table, sizeof table}};
  // The directory is there on every write but the first: it is made (or found wanting) only when
  // the write fails, and then the write is tried again. A failed write leaves nothing behind.
  if (write_file_atomic(path, parts, made) == 0) return path.string();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return tl::unexpected(dava_error_from_io(ec.value()));
  }
  if (int err = write_file_atomic(path, parts, made); err != 0) return tl::unexpected(dava_error_from_io(err));
  return path.string();
}

}  // namespace

tl::expected<std::string, DavaError> write_dava_file(std::span<const uint64_t> fingerprints,
                                                     std::string_view sha256_hex, std::string_view output_dir,
                                                     std::string_view suffix, uint64_t nmers_1, uint64_t nmers_2) {
  return write_values(fingerprints, nullptr, sha256_hex, output_dir, suffix, nmers_1, nmers_2, now_seconds());
}

tl::expected<std::string, DavaError> write_dava_file_in_place(std::vector<uint64_t>&& fingerprints,
                                                              std::string_view sha256_hex, std::string_view output_dir,
                                                              std::string_view suffix, uint64_t nmers_1,
                                                              uint64_t nmers_2, MadeFiles* made) {
  return write_values(fingerprints, &fingerprints, sha256_hex, output_dir, suffix, nmers_1, nmers_2, now_seconds(),
                      made);
}

tl::expected<std::string, DavaError> write_dava_file_at(std::span<const uint64_t> fingerprints,
                                                        std::string_view sha256_hex, std::string_view output_dir,
                                                        std::string_view suffix, uint64_t nmers_1, uint64_t nmers_2,
                                                        uint64_t ingested_at) {
  return write_values(fingerprints, nullptr, sha256_hex, output_dir, suffix, nmers_1, nmers_2, ingested_at);
}

DavaReader::DavaReader(int fd, uint64_t size) : fd_(fd), size_(size), buf_(kReadBufferSize) {}

DavaReader::DavaReader(DavaReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      pos_(other.pos_),
      buf_(std::move(other.buf_)),
      buf_start_(other.buf_start_),
      buf_len_(std::exchange(other.buf_len_, 0)) {}

DavaReader::~DavaReader() {
  if (fd_ >= 0) ::close(fd_);
}

void DavaReader::seek(uint64_t pos) { pos_ = pos; }

int DavaReader::read_exact(void* dst, size_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  while (n > 0) {
    if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
      const size_t off = static_cast<size_t>(pos_ - buf_start_);
      const size_t take = std::min(n, buf_len_ - off);
      std::memcpy(out, buf_.data() + off, take);
      out += take;
      n -= take;
      pos_ += take;
      continue;
    }
    // Large reads go straight to the destination; small ones refill the buffer.
    const bool direct = n >= buf_.size();
    uint8_t* target = direct ? out : buf_.data();
    const size_t want = direct ? n : buf_.size();
    const ssize_t got = ::pread(fd_, target, want, static_cast<off_t>(pos_));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return kShortRead;
    if (direct) {
      out += got;
      n -= static_cast<size_t>(got);
      pos_ += static_cast<uint64_t>(got);
    } else {
      buf_start_ = pos_;
      buf_len_ = static_cast<size_t>(got);
    }
  }
  return 0;
}

tl::expected<std::pair<DavaReader, DavaHeader>, DavaError> open_dava_file(const std::string& path) {
  if (has_nul(path)) return tl::unexpected(nul_in_path());
  // Without blocking (a FIFO would wait for a writer for ever), and a regular file only: a
  // directory fails as reading it would, any other kind as an invalid argument.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(dava_error_from_io(errno));
  if (const int err = regular_file_error(fd); err != 0) {
    ::close(fd);
    return tl::unexpected(dava_error_from_io(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(dava_error_from_io(err));
  }
  DavaReader reader(fd, static_cast<uint64_t>(st.st_size));

  uint8_t raw[kHeaderSize];
  if (int err = reader.read_exact(raw, 4); err != 0) return tl::unexpected(dava_error_from_io(err));
  if (get_le(raw, 4) != kDavaMagic) {
    return tl::unexpected(DavaError::invalid_format("Invalid magic bytes in .dava file"));
  }
  if (int err = reader.read_exact(raw + 4, kHeaderSize - 4); err != 0) {
    return tl::unexpected(dava_error_from_io(err));
  }
  DavaHeader h;
  h.version = static_cast<uint32_t>(get_le(raw + 4, 4));
  const auto flags = get_le(raw + 8, 4);
  h.flag_first = (flags & 1) != 0;
  h.flag_second = (flags & 2) != 0;
  uint64_t* words[] = {&h.document_count,        &h.reserved1,           &h.reserved2,
                       &h.document_table_offset, &h.second_table_offset, &h.third_table_offset,
                       &h.reserved3,             &h.reserved4};
  for (size_t i = 0; i < 8; ++i) *words[i] = get_le(raw + 12 + 8 * i, 8);
  return std::pair<DavaReader, DavaHeader>(std::move(reader), h);
}

tl::expected<std::vector<DavaDocument>, DavaError> read_dava_documents(DavaReader& reader, const DavaHeader& header) {
  reader.seek(header.document_table_offset);
  std::vector<DavaDocument> docs;
  if (header.document_count == 0) return docs;
  docs.reserve(static_cast<size_t>(std::min(header.document_count, reader.remaining() / kDocumentEntrySize + 1)));
  // The bytes of records and blocks the documents read so far claim. Each document's record and
  // block sit in the file apart from every other's, so together they never exceed its size; a
  // file whose entries point at the same bytes again and again (each read would be a copy) is
  // refused as soon as they do, which bounds the memory read back by the file's size.
  uint64_t claimed = 0;
  const auto claim = [&](uint64_t bytes) {
    claimed += std::min(bytes, reader.size());
    return claimed <= reader.size();
  };
  for (uint64_t i = 0; i < header.document_count; ++i) {
    uint8_t entry[kDocumentEntrySize];
    if (int err = reader.read_exact(entry, sizeof entry); err != 0) return tl::unexpected(dava_error_from_io(err));
    const uint64_t after_entry = reader.position();
    DavaDocument doc;
    doc.doc_id = get_le(entry, 8);
    const uint64_t metadata_offset = get_le(entry + 8, 8);
    const uint64_t fingerprints_offset = get_le(entry + 16, 8);
    const uint64_t fingerprints_length = get_le(entry + 24, 4);

    reader.seek(metadata_offset);
    auto meta = msgpack::decode_doc_metadata(reader);
    if (!meta) return tl::unexpected(DavaError::serialization(std::move(meta.error())));
    if (!claim(reader.position() - metadata_offset)) return tl::unexpected(truncated_block());
    doc.metadata = std::move(*meta);

    // A block that would reach past the end of the file is refused before anything is allocated.
    if (fingerprints_length < 8 || fingerprints_offset > reader.size() ||
        fingerprints_length > reader.size() - fingerprints_offset) {
      return tl::unexpected(truncated_block());
    }
    reader.seek(fingerprints_offset);
    uint8_t count_bytes[8];
    if (int err = reader.read_exact(count_bytes, 8); err != 0) return tl::unexpected(dava_error_from_io(err));
    const uint64_t count = get_le(count_bytes, 8);
    if (count > (fingerprints_length - 8) / 8 || !claim(8 + 8 * count)) return tl::unexpected(truncated_block());
    doc.fingerprints.resize(static_cast<size_t>(count));
    if (count > 0) {
      if (int err = reader.read_exact(doc.fingerprints.data(), count * 8); err != 0) {
        return tl::unexpected(dava_error_from_io(err));
      }
    }
    sort_distinct(doc.fingerprints);
    reader.seek(after_entry);
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace vz::dava
