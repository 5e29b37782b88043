/*
 * Checks the writer and reader of the binary document file, plus the sort and the id derivation
 * they depend on. Small helpers assemble files from little-endian integers, MessagePack records
 * and fingerprint blocks, so that expected bytes and damaged inputs are laid out independently of
 * the writer. Write tests compare or read back what lands in a fresh temporary directory; read
 * tests store built bytes and go through open_dava_file, then read_dava_documents with the stream
 * and header that the first call returned. Sort tests compare against std::sort plus std::unique.
 * Error tests pin exact texts, so a changed message fails here.
 */
#include "dava/format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "dava_test_util.h"

namespace fs = std::filesystem;
using namespace vz::dava;
using dava_test::read_file;
using dava_test::TempDir;
using dava_test::write_file;

namespace {

// Appends the low `bytes` bytes of v, least significant first: le(out, 76, 4) adds 4c 00 00 00.
// Higher bytes are dropped silently, and `bytes` must stay at or below 8, since a shift by 64 or
// more is undefined.
void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The count is written as given and is not derived from the values, so a test can build a block
// that promises more or fewer values than it carries.
std::string block(uint64_t count, std::initializer_list<uint64_t> values) {
  std::string b;
  le(b, count, 8);
  for (uint64_t v : values) le(b, v, 8);
  return b;
}

struct RawDoc {
  uint64_t doc_id;
  std::string record;
  std::string block;
  // Any negative value means the block's real size is used. The field is signed for that reason,
  // and 64 bits wide so that it can still hold every unsigned 32-bit length, such as 0xfffffff8.
  int64_t length_override = -1;  // a fingerprints_length other than the block's
};

// A file laid out as the writer lays it out, from raw records and blocks.
std::string build_file(const std::vector<RawDoc>& docs, uint32_t version = 1, uint32_t flags = 1,
                       uint64_t reserved = 0) {
  std::string data, table;
  // File offset of the next record. Offsets in the table count from the start of the file, so the
  // running position begins after the header and not at zero.
  uint64_t pos = kHeaderSize;
  for (const auto& d : docs) {
    le(table, d.doc_id, 8);
    le(table, pos, 8);
    le(table, pos + d.record.size(), 8);
    // The override alters the length stored in the entry and nothing else: `pos` below still
    // advances by the real sizes, so the offsets of later documents and of the table stay right.
    le(table, d.length_override >= 0 ? static_cast<uint64_t>(d.length_override) : d.block.size(), 4);
    data += d.record + d.block;
    pos += d.record.size() + d.block.size();
  }
  std::string f = "DAVA";
  le(f, version, 4);
  le(f, flags, 4);
  // Eight 64-bit words follow the 12 bytes of magic, version and flags, which makes the 76-byte
  // header. After the document count and two reserved words come the table's start and its end,
  // the end written twice because nothing follows the table; two more reserved words close it.
  for (uint64_t w : {static_cast<uint64_t>(docs.size()), reserved, reserved, pos, pos + table.size(),
                     pos + table.size(), reserved, reserved}) {
    le(f, w, 8);
  }
  return f + data + table;
}

// The id doubles as the content hash and the time is fixed, so equal arguments give equal bytes.
// No object_id attribute is included, unlike in the records the writer produces.
std::string record_for(uint64_t doc_id, std::string_view hex) {
  DocMetadata m{doc_id, std::string(hex), doc_id, 1700000000, {{"nmers_1", "1"}, {"nmers_2", "1"}}};
  return msgpack::encode_doc_metadata(m);
}

// Opening yields a pair of the open file and its parsed header, and the second step needs both. An
// error from either step reaches the caller unchanged.
tl::expected<std::vector<DavaDocument>, DavaError> read_all(const fs::path& p) {
  auto opened = open_dava_file(p.string());
  if (!opened) return tl::unexpected(opened.error());
  return read_dava_documents(opened->first, opened->second);
}

// A successful read becomes "<ok>", so a case that should fail but does not shows up as a plain
// text mismatch.
std::string error_of(const fs::path& p) {
  auto r = read_all(p);
  return r ? std::string("<ok>") : r.error().display();
}

// 64 hex digits. The first 16 give the document id 0xabababababababab, and the length is past the
// 31 bytes a fixstr can hold, so the text is stored as str8 (d9 40).
const std::string kHexAb = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();

// The bytes of the documented example: one document of n-mers {3, 5}, counts 2 and 2,
// ingested at 1700000000.
std::string worked_example_bytes() {
  std::string rec;
  rec += '\x95';
  rec += "\xcf" + std::string(8, '\xab');          // doc_id
  rec += "\xd9\x40" + kHexAb;                      // filename
  rec += "\xcf" + std::string(8, '\xab');          // content_hash
  // The explicit length keeps the final zero byte, which would otherwise end the literal.
  // 0x6553f100 is 1700000000, stored big-endian as MessagePack requires.
  rec += std::string("\xce\x65\x53\xf1\x00", 5);   // ingested_at
  rec += '\x83';
  // The literal is split before the digit because a hex escape takes in every hex digit after it:
  // "\xa12" would be read as one escape and not as a1 followed by '2'.
  rec += "\xa7nmers_1\xa1" "2";
  rec += "\xa7nmers_2\xa1" "2";
  rec += "\xa9object_id\xd9\x44" + kHexAb + "-2-2";
  // Pins the size on which the offsets below depend: 76 + 191 = 267 for the block, 267 + 24 = 291
  // for the table, and 291 + 28 = 319 for the end of the file.
  EXPECT_EQ(rec.size(), 191u);

  std::string f = "DAVA";
  le(f, 1, 4);
  le(f, 1, 4);
  for (uint64_t w : {1, 0, 0, 291, 319, 319, 0, 0}) le(f, w, 8);
  f += rec;
  f += block(2, {3, 5});
  // The single 28-byte table entry: document id, record offset, block offset, and the block's
  // length in 4 bytes. The 24 bytes are a count and two values.
  le(f, 0xababababababababull, 8);
  le(f, 76, 8);
  le(f, 267, 8);
  le(f, 24, 4);
  return f;
}

}  // namespace

TEST(DavaWrite, WorkedExampleByteForByte) {
  TempDir dir;
  // Given in descending order on purpose: the expected block holds 3 before 5, so the comparison
  // also proves that the writer sorts.
  const uint64_t fps[] = {5, 3};
  auto path = write_dava_file_at(fps, kHexAb, dir.path().string(), ".rbixb", 2, 2, 1700000000);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, (dir.path() / (kHexAb + "-2-2.rbixb")).string());
  const std::string bytes = read_file(*path);
  EXPECT_EQ(bytes.size(), 319u);
  EXPECT_EQ(bytes, worked_example_bytes());
  // Only the final file is left in the directory.
  EXPECT_EQ(dava_test::names_left(dir.path()), std::vector<std::string>{kHexAb + "-2-2.rbixb"});
}

// The writer lays out the record itself: the file must be build_file's layout of the record the
// encoder gives for the same metadata, whatever the sizes of its fields (fixstr and str8
// texts, small and large counts and times).
TEST(DavaWrite, LayoutMatchesTheEncodedRecord) {
  struct Case {
    std::string hex;
    uint64_t n1, n2, time;
    std::vector<uint64_t> fps;
  };
  const std::string long_hex(230, 'c');
  // The values sit at encoding boundaries. The 20-digit name with counts 65535 and 65536 gives an
  // object_id of 20+1+5+1+5 = 32 bytes, one past fixstr. Times 0, 255, 1700000000 and 4294967296
  // take the one-byte, 8-bit, 32-bit and 64-bit integer forms. The 230-digit name gives a 245-byte
  // file name, still under the usual limit of 255.
  const Case cases[] = {
      {kHexAb, 2, 2, 1700000000, {5, 3}},
      {kHexAb, 0, 18446744073709551615ull, 0, {1}},
      {"0123456789abcdef", 127, 128, 255, {9, 9, 1}},
      {std::string(20, 'f'), 65535, 65536, 4294967296ull, {2, 1}},
      {long_hex, 1, 100000, 1700000000, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex.substr(0, 20));
    TempDir dir;
    auto path = write_dava_file_at(c.fps, c.hex, dir.path().string(), ".rbixb", c.n1, c.n2, c.time);
    ASSERT_TRUE(path) << path.error().display();
    DocMetadata meta;
    meta.doc_id = doc_id_from_hex(c.hex);
    meta.filename = c.hex;
    meta.content_hash = meta.doc_id;
    meta.ingested_at = c.time;
    meta.attributes = {{"nmers_1", std::to_string(c.n1)},
                       {"nmers_2", std::to_string(c.n2)},
                       {"object_id", c.hex + "-" + std::to_string(c.n1) + "-" + std::to_string(c.n2)}};
    std::string values;
    // Fingerprints are stored sorted and without repeats, and the count is taken after that step:
    // {9, 9, 1} becomes a count of 2 followed by 1 and 9.
    for (uint64_t v : sorted_distinct(c.fps)) le(values, v, 8);
    std::string count;
    le(count, sorted_distinct(c.fps).size(), 8);
    EXPECT_EQ(read_file(*path), build_file({{meta.doc_id, vz::dava::msgpack::encode_doc_metadata(meta), count + values}}));
  }
}

TEST(DavaWrite, StampsTheCurrentTimeAndReadsBack) {
  TempDir dir;
  const auto now = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // The clock is read on both sides of the write, and the stored time has to fall between the two
  // readings. Comparing with a single reading would fail whenever a second ticks over during the
  // test.
  const uint64_t before = now();
  const uint64_t fps[] = {5, 3, 5};
  auto path = write_dava_file(fps, kHexAb, dir.path().string(), ".rbixk", 7, 9);
  const uint64_t after = now();
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).filename().string(), kHexAb + "-7-9.rbixk");

  auto docs = read_all(*path);
  ASSERT_TRUE(docs) << docs.error().display();
  ASSERT_EQ(docs->size(), 1u);
  const auto& d = (*docs)[0];
  EXPECT_EQ(d.doc_id, 0xababababababababull);
  EXPECT_EQ(d.fingerprints, (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(d.metadata.filename, kHexAb);
  EXPECT_EQ(d.metadata.content_hash, d.doc_id);
  EXPECT_GE(d.metadata.ingested_at, before);
  EXPECT_LE(d.metadata.ingested_at, after);
  EXPECT_EQ(d.metadata.attributes, (std::map<std::string, std::string>{
                                       {"nmers_1", "7"}, {"nmers_2", "9"}, {"object_id", kHexAb + "-7-9"}}));
}

// An empty input is a success with an empty path, not an error. Callers must therefore check the
// path before opening it. The missing directory shows that this is settled before anything is
// created.
TEST(DavaWrite, EmptyFingerprintsWriteNothing) {
  TempDir dir;
  const fs::path out = dir.path() / "not" / "made";
  auto path = write_dava_file({}, kHexAb, out.string(), ".rbixb", 0, 0);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "");
  EXPECT_FALSE(fs::exists(out));
}

TEST(DavaWrite, CreatesParentsAndReplacesAnExistingFile) {
  TempDir dir;
  const fs::path out = dir.path() / "a" / "b";
  const uint64_t first[] = {1, 2, 3};
  const uint64_t second[] = {9};
  auto p1 = write_dava_file(first, kHexAb, out.string(), ".rbixb", 1, 1);
  ASSERT_TRUE(p1);
  // The same hash, counts and suffix give the same path, so the second call has to replace the
  // first file's contents. The directory listing at the end also catches a temporary file left
  // behind.
  auto p2 = write_dava_file(second, kHexAb, out.string(), ".rbixb", 1, 1);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p1, *p2);
  auto docs = read_all(*p2);
  ASSERT_TRUE(docs);
  EXPECT_EQ((*docs)[0].fingerprints, std::vector<uint64_t>{9});
  EXPECT_EQ(dava_test::names_left(out), std::vector<std::string>{fs::path(*p2).filename().string()});
}

TEST(DavaWrite, EmptyOutputDirectoryMeansTheCurrentDirectory) {
  TempDir dir;
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  const uint64_t fps[] = {42};
  auto path = write_dava_file(fps, "00ff", "", ".rbixb", 1, 1);
  // Restored before the first assertion: a failing ASSERT returns from the test at once and would
  // leave the whole process in a directory that belongs to this test.
  fs::current_path(cwd);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "00ff-1-1.rbixb");
  EXPECT_TRUE(fs::exists(dir.path() / "00ff-1-1.rbixb"));
}

TEST(DavaWrite, RefusesSuffixesThatLeaveTheDirectory) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  const uint64_t fps[] = {1};
  // The NUL case needs its explicit length of 7; built from the bare literal, the view would end
  // at the NUL and be just ".rb". The output directory must not exist afterwards, so the suffix
  // has to be checked before any directory is created.
  for (std::string_view suffix : {std::string_view("/../../x.rbixb"), std::string_view("a/b"),
                                  std::string_view(".rb\0ixb", 7)}) {
    auto path = write_dava_file(fps, kHexAb, out.string(), suffix, 1, 1);
    ASSERT_FALSE(path) << suffix;
    EXPECT_EQ(path.error().kind, DavaError::Kind::InvalidFormat);
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST(DavaWrite, PathsWithNulAreRefused) {
  TempDir dir;
  const uint64_t fps[] = {1};
  // Passed on as a C string, this path would end at the NUL and name "out" instead. That is why
  // the test also checks that no "out" was created.
  const std::string cut = (dir.path() / "out").string() + std::string("\0x", 2);
  auto written = write_dava_file(fps, kHexAb, cut, ".rbixb", 1, 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "I/O error: file name contained an unexpected NUL byte");
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  auto opened = open_dava_file((dir.path() / "f").string() + std::string("\0", 1));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "I/O error: file name contained an unexpected NUL byte");
}

TEST(DavaWrite, OutputDirectoryThatIsAFileIsAnIoError) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  const uint64_t fps[] = {1};
  auto path = write_dava_file(fps, kHexAb, (dir.path() / "file").string(), ".rbixb", 1, 1);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, DavaError::Kind::Io);
  EXPECT_TRUE(path.error().display().starts_with("I/O error: ")) << path.error().display();
}

// The id comes from at most the first 16 characters, so the zeros hide "ffff" and the trailing
// "XYZ" does no harm. Upper case and one leading plus are accepted. A bad character within those
// 16 makes the whole result 0, not a partial value: "12g4" gives 0, not 0x12.
TEST(DavaNaming, DocIdFromHex) {
  const struct {
    std::string_view hex;
    uint64_t want;
  } cases[] = {
      {kHexAb, 0xababababababababull},
      {"0000000000000000ffff", 0},
      {"ABCDEF", 0xabcdef},
      {"+abc", 0xabc},
      {"", 0},
      {"+", 0},
      {"-1", 0},
      {"12g4", 0},
      {"0123456789abcdefXYZ", 0x0123456789abcdefull},
  };
  for (const auto& c : cases) EXPECT_EQ(doc_id_from_hex(c.hex), c.want) << c.hex;
}

TEST(DavaSort, SortDistinctMatchesAPlainSort) {
  // A xorshift generator with a fixed non-zero seed, so every run sorts the same values and a
  // failure can be repeated. Its state runs on through the cases, so adding or reordering them
  // changes the values later ones get.
  uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // Each list holds 440000 values (some twice): the radix path, its buckets sorted in runs side
  // by side, and its run pass where values agree on their highest bits. Short lists (around the
  // size where the radix path starts) below.
  const struct {
    const char* name;
    std::function<uint64_t(int)> value;
  } cases[] = {
      {"64-bit hashes", [&](int) { return next(); }},
      {"32-bit and 64-bit mixed", [&](int i) { return i % 3 == 0 ? (next() & 0xffffffff) : next(); }},
      {"only the low 16 bits differ", [&](int) { return 0x1234567800000000ull | (next() & 0xffff); }},
      {"two far-apart clusters", [&](int i) { return (uint64_t(i & 1) << 63) | (next() & 0xfffff); }},
      {"top and bottom bits differ", [&](int) { return (next() & 0xc000000000000003ull) | 0x100; }},
      {"one value", [&](int) { return uint64_t{42}; }},
      {"descending", [&](int i) { return uint64_t(1000000 - i) * 0x10001; }},
      {"ascending", [&](int i) { return uint64_t(i) << 20; }},
      // Buckets of the first distribution that hold most of the values, or runs the bucket sort
      // leaves to the comparison sort.
      {"one top bucket holds nearly all", [&](int i) { return i % 1000 == 0 ? next() : (next() >> 11); }},
      {"equal below the top 11 bits and above the low 8",
       [&](int) { return (next() & 0xffe0000000000000ull) | (next() & 0xff); }},
      {"only bits 20 to 40 differ", [&](int) { return 0x5500000000000000ull | (next() & 0x1fffff00000ull); }},
      {"few distinct values", [&](int) { return next() % 7 * 0x0101010101010101ull; }},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> values;
    for (int i = 0; i < 400000; ++i) {
      values.push_back(c.value(i));
      // Every tenth value is added twice in a row, which turns 400000 draws into 440000 values and
      // guarantees duplicates even among random 64-bit hashes.
      if (i % 10 == 0) values.push_back(values.back());
    }
    auto want = values;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    // The call that returns a new list comes first, while `values` is still unsorted. After
    // sort_distinct has sorted it in place, this check would see input that is already in order.
    EXPECT_EQ(sorted_distinct(values), want) << c.name;
    sort_distinct(values);
    EXPECT_EQ(values, want) << c.name;
  }
  for (int n : {1, 2, 33, 255, 256, 257, 300, 5000}) {
    std::vector<uint64_t> values;
    // Every fifth value repeats an earlier one: index 4 copies index 2, and index 9 copies index
    // 4. Since i / 2 is below i here, the source is already in the list. Sizes 1 and 2 get no
    // repeats.
    for (int i = 0; i < n; ++i) values.push_back(i % 5 == 4 ? values[i / 2] : next());
    auto want = values;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(sorted_distinct(values), want) << n << " values";
    sort_distinct(values);
    EXPECT_EQ(values, want) << n << " values";
  }
}

TEST(DavaRead, HeaderFieldsAreReadButOnlyTheMagicIsChecked) {
  TempDir dir;
  const fs::path p = dir.path() / "v7.rbixb";
  // Flags 0xfffffffe have bit 0 clear and bit 1 set, hence flag_first false and flag_second true.
  // Version 7, the extra flag bits and the non-zero reserved words must not stop the documents
  // from being read.
  write_file(p, build_file({{11, record_for(11, "ab"), block(1, {4})}}, 7, 0xfffffffe, 99));
  auto opened = open_dava_file(p.string());
  ASSERT_TRUE(opened);
  const DavaHeader& h = opened->second;
  EXPECT_EQ(h.version, 7u);
  EXPECT_FALSE(h.flag_first);
  EXPECT_TRUE(h.flag_second);
  EXPECT_EQ(h.reserved1, 99u);
  EXPECT_EQ(h.reserved4, 99u);
  auto docs = read_dava_documents(opened->first, h);
  ASSERT_TRUE(docs);
  EXPECT_EQ((*docs)[0].doc_id, 11u);
  EXPECT_EQ((*docs)[0].fingerprints, std::vector<uint64_t>{4});
}

// The reader sorts and removes repeats itself rather than relying on the order in the file: {9, 2,
// 9, 7} comes back as {2, 7, 9}. A count of 0 is a valid document with no fingerprints, and the
// stored count decides how many values are taken.
TEST(DavaRead, SeveralDocumentsInTableOrderWithUnsortedBlocks) {
  TempDir dir;
  const fs::path p = dir.path() / "multi.rbixb";
  write_file(p, build_file({{1, record_for(1, "aa"), block(4, {9, 2, 9, 7})},
                             {2, record_for(2, "bb"), block(0, {})},
                             {3, record_for(3, "cc"), block(1, {5, 6, 7}) /* trailing values ignored */}}));
  auto docs = read_all(p);
  ASSERT_TRUE(docs) << docs.error().display();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].fingerprints, (std::vector<uint64_t>{2, 7, 9}));
  EXPECT_TRUE((*docs)[1].fingerprints.empty());
  EXPECT_EQ((*docs)[2].fingerprints, std::vector<uint64_t>{5});
  EXPECT_EQ((*docs)[2].metadata.filename, "cc");
}

TEST(DavaRead, ErrorsCarryTheirFixedTexts) {
  TempDir dir;
  const std::string good = build_file({{1, record_for(1, "aa"), block(1, {1})}});
  std::string old_magic = good;
  old_magic.replace(0, 4, "RBIX");
  std::string zero_magic = good;
  zero_magic.replace(0, 4, std::string(4, '\0'));
  std::string no_docs = good;
  // The document count sits at offset 12, after 4 bytes each of magic, version and flags. With it
  // zeroed, the file must read as an empty list even though record, block and table bytes are
  // still present.
  no_docs.replace(12, 8, std::string(8, '\0'));

  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty", "", "I/O error: failed to fill whole buffer"},
      {"three bytes", "DAV", "I/O error: failed to fill whole buffer"},
      {"other magic", old_magic, "invalid data format: Invalid magic bytes in .dava file"},
      {"header never written", zero_magic, "invalid data format: Invalid magic bytes in .dava file"},
      {"short header", good.substr(0, 40), "I/O error: failed to fill whole buffer"},
      {"table cut off", good.substr(0, good.size() - 5), "I/O error: failed to fill whole buffer"},
      {"block under 8 bytes", build_file({{1, record_for(1, "a"), "1234567"}}),
       "serialization error: io error: unexpected end of file"},
      {"count past the values", build_file({{1, record_for(1, "a"), block(3, {1, 2})}}),
       "serialization error: io error: unexpected end of file"},
      {"4 GiB block length", build_file({{1, record_for(1, "a"), block(1, {1}), 0xfffffff8}}),
       "serialization error: io error: unexpected end of file"},
      {"record not a record", build_file({{1, "\xc0", block(1, {1})}}),
       "serialization error: invalid type: unit value, expected struct DocMetadata"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / "case.rbixb";
    write_file(p, c.bytes);
    EXPECT_EQ(error_of(p), c.want) << c.name;
  }
  write_file(dir.path() / "none.rbixb", no_docs);
  auto docs = read_all(dir.path() / "none.rbixb");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->empty());
  EXPECT_TRUE(error_of(dir.path() / "missing.rbixb").starts_with("I/O error: No such file or directory"));
}

TEST(DavaRead, HugeDocumentCountFailsAtTheEndOfTheTable) {
  TempDir dir;
  std::string bytes = build_file({{1, record_for(1, "a"), block(1, {1})}});
  // Little-endian 0x7fffffffffffffff, the largest signed 64-bit value. The table holds one entry,
  // so the read has to end where the bytes do; reserving memory for the claimed count first would
  // fail in a different way.
  bytes.replace(12, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8));
  write_file(dir.path() / "f.rbixb", bytes);
  EXPECT_EQ(error_of(dir.path() / "f.rbixb"), "I/O error: failed to fill whole buffer");
}

// Entries that point at the bytes of one document again and again would have the reader copy them
// once per entry: a small file could ask for any amount of memory.
TEST(DavaRead, EntriesClaimingMoreThanTheFileHoldsAreRefused) {
  TempDir dir;
  std::vector<uint64_t> many;
  for (uint64_t i = 0; i < 1000; ++i) many.push_back(i * 7 + 1);
  std::string values;
  le(values, many.size(), 8);
  for (uint64_t v : many) le(values, v, 8);
  // One record and one block, and a table of `entries` entries; `same_block` points every entry's
  // block at the one block (else each entry at the one record only, its block a short own one).
  const auto file_with = [&](uint64_t entries, bool same_block, std::string record) {
    std::string data = record + values;
    const uint64_t record_at = kHeaderSize, block_at = kHeaderSize + record.size();
    std::vector<uint64_t> own_blocks;
    for (uint64_t i = 0; !same_block && i < entries; ++i) {
      // The offset is noted before the block is appended, so it points at the block's first byte.
      // Each such block is 16 bytes, a count of 1 and one value, matching the length written into
      // the table.
      own_blocks.push_back(kHeaderSize + data.size());
      data += block(1, {i});
    }
    std::string table;
    for (uint64_t i = 0; i < entries; ++i) {
      le(table, i + 1, 8);
      le(table, record_at, 8);
      le(table, same_block ? block_at : own_blocks[i], 8);
      le(table, same_block ? values.size() : 16, 4);
    }
    const uint64_t table_at = kHeaderSize + data.size();
    std::string f = "DAVA";
    le(f, 1, 4);
    le(f, 1, 4);
    for (uint64_t w : {entries, uint64_t{0}, uint64_t{0}, table_at, table_at + table.size(),
                       table_at + table.size(), uint64_t{0}, uint64_t{0}}) {
      le(f, w, 8);
    }
    return f + data + table;
  };
  const fs::path p = dir.path() / "f.rbixb";
  DocMetadata large{1, std::string(4000, 'f'), 1, 1, {{"nmers_1", "1"}}};
  const std::string small_record = record_for(1, "aa"), large_record = msgpack::encode_doc_metadata(large);
  const struct {
    const char* name;
    uint64_t entries;
    bool same_block;
    // A reference, so both record strings have to be declared before this table and outlive it.
    const std::string& record;
    bool refused;
  } cases[] = {
      {"one entry", 1, true, small_record, false},
      {"two entries, one block", 2, true, small_record, true},
      {"5000 entries, one block", 5000, true, small_record, true},
      // Records are a few dozen bytes: the table's own size covers re-reading one that often.
      {"one record, small blocks", 50, false, small_record, false},
      {"one large record, small blocks", 50, false, large_record, true},
  };
  for (const auto& c : cases) {
    write_file(p, file_with(c.entries, c.same_block, c.record));
    if (c.refused) {
      EXPECT_EQ(error_of(p), "serialization error: io error: unexpected end of file") << c.name;
    } else {
      auto docs = read_all(p);
      ASSERT_TRUE(docs) << c.name << ": " << docs.error().display();
      EXPECT_EQ(docs->size(), c.entries) << c.name;
    }
  }
}
