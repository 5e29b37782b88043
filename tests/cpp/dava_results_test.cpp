/*
 * Exercises the in-memory fingerprint map, the merging of two results and the round trip through
 * an index file on disk. The map is tried alone first, including who owns the chunk bytes;
 * merge_fingerprints then joins maps held by shared pointers, and write_index and merge_index
 * carry the keys out to a file and back. An index brings back keys without their chunks, so
 * entries merged from one hold empty strings.
 */
#include "dava/results.h"

#include <gtest/gtest.h>

#include <map>

#include "common/hex.h"
#include "dava/format.h"
#include "dava_test_util.h"

namespace fs = std::filesystem;
using namespace vz::dava;
using dava_test::TempDir;

namespace {

// Copies into a sorted map, so comparisons do not depend on the order in which the FingerprintMap
// walks.
std::map<uint64_t, std::string> entries(const FingerprintMap& m) {
  std::map<uint64_t, std::string> out;
  for (const auto& [k, v] : m) out.emplace(k, v);
  return out;
}

// Each result built here gets the same 32-byte digest, which write_index turns into the 64 hex
// digits that begin the file name.
FingerprintResults with(std::map<uint64_t, std::string> fps, uint64_t input_bytes = 0) {
  FingerprintResults r;
  auto m = std::make_shared<FingerprintMap>();
  for (auto& [k, v] : fps) m->insert(k, v);
  r.fingerprints = m;
  r.input_bytes = input_bytes;
  r.sha256 = std::string(32, '\xab');
  return r;
}

}  // namespace

TEST(HexEncodeLower, Bytes) {
  EXPECT_EQ(vz::hex_encode_lower(""), "");
  // The explicit length keeps the leading NUL; built from the bare literal, the string would be
  // empty.
  EXPECT_EQ(vz::hex_encode_lower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

TEST(FingerprintMap, InsertKeepsTheFirstChunkAndGrows) {
  FingerprintMap m;
  EXPECT_TRUE(m.insert(1, "one"));
  EXPECT_FALSE(m.insert(1, "uno"));
  EXPECT_EQ(*m.find(1), "one");
  m.insert_or_assign(1, "eins");
  EXPECT_EQ(*m.find(1), "eins");
  EXPECT_EQ(m.find(2), nullptr);

  std::map<uint64_t, std::string> want{{1, "eins"}};
  // Enough entries for the map's arrays to outgrow the heap (memory mapped on its own).
  for (uint64_t k = 0; k < 120000; ++k) {
    const uint64_t key = k * 0x10000;  // keys alike in their low bits
    if (m.insert(key, std::to_string(k))) want.emplace(key, std::to_string(k));
  }
  EXPECT_EQ(m.size(), want.size());
  EXPECT_EQ(entries(m), want);
  // Keys never inserted are not found, however many slots their probes cross.
  std::size_t found_absent = 0;
  // Adding 2 gives keys that are neither 1 nor a multiple of 0x10000, so none of them was
  // inserted.
  for (uint64_t k = 0; k < 120000; ++k) found_absent += m.find(k * 0x10000 + 2) != nullptr;
  EXPECT_EQ(found_absent, 0u);

  // A copy walks in the same order; keys() follows that order too.
  const FingerprintMap copy = m;
  std::vector<uint64_t> walked;
  for (const auto& [k, v] : copy) walked.push_back(k);
  EXPECT_EQ(walked, m.keys());
  FingerprintMap moved = std::move(m);
  m = copy;  // assigned anew after the move
  EXPECT_EQ(entries(moved), want);
  EXPECT_EQ(entries(m), want);
}

TEST(FingerprintMap, ViewsOutliveTheirLenderAndCopiesOwnTheirWrites) {
  std::map<uint64_t, std::string> want;
  FingerprintMap copy;
  {  // the lender and the original map go at the end of this scope
    auto lent = std::make_shared<const std::string>(std::string(1000, 'x') + "tail");
    FingerprintMap m;
    // The map shares ownership of the string from here on, which keeps the views below valid once
    // lent itself is gone.
    m.retain(lent);
    m.insert_or_assign_view(1, std::string_view(*lent).substr(0, 10));
    // The string is 1004 bytes long, so the view from 996 covers the last four x's and "tail".
    EXPECT_TRUE(m.insert_view(2, std::string_view(*lent).substr(996)));
    m.insert(3, std::string(300000, 'L'));  // larger than one block of the map's own storage
    m.insert(4, "own");
    copy = m;
    // Both go on writing into their own storage: neither overwrites the other's chunks.
    m.insert(5, "mine");
    copy.insert(5, "copy");
    copy.insert(6, "more");
    EXPECT_EQ(*m.find(5), "mine");
    want = {{1, std::string(10, 'x')}, {2, "xxxxtail"}, {4, "own"}, {5, "copy"}, {6, "more"}};
  }
  // Compared inside EXPECT_TRUE, so a failure does not print 300000 characters; key 3 is therefore
  // absent from want and erased from got.
  EXPECT_TRUE(*copy.find(3) == std::string(300000, 'L'));
  auto got = entries(copy);
  got.erase(3);
  EXPECT_EQ(got, want);
}

TEST(MergeFingerprints, ViewBackedChunksOutliveTheMergedResult) {
  TempDir dir;
  auto mine = with({{1, "a"}});
  {
    FingerprintResults other;
    auto lent = std::make_shared<const std::string>("borrowed bytes of another run");
    auto m = std::make_shared<FingerprintMap>();
    m->retain(lent);
    m->insert_view(2, std::string_view(*lent).substr(0, 8));
    // Key 1 is already in mine, so the merge drops "bytes" and counts just the new key 2.
    m->insert_view(1, std::string_view(*lent).substr(9, 5));
    other.fingerprints = m;
    EXPECT_EQ(merge_fingerprints(mine, other), 1u);
  }
  EXPECT_EQ(entries(*mine.fingerprints), (std::map<uint64_t, std::string>{{1, "a"}, {2, "borrowed"}}));
  auto path = write_index(mine, dir.path().string(), std::nullopt);
  ASSERT_TRUE(path) << path.error().display();
  auto back = with({});
  EXPECT_EQ(*merge_index(back, *path), 2u);
}

TEST(MergeFingerprints, AddsOnlyMissingNmersAndAlwaysInputBytes) {
  // UINT64_MAX plus the other result's 2 bytes wraps round to 1; the second merge adds no keys but
  // still adds 2, giving 3.
  auto mine = with({{1, "a"}, {2, "b"}}, UINT64_MAX);
  // Holding the old pointer shows that a merge puts a new map in place instead of writing into one
  // that others share.
  const auto before = mine.fingerprints;
  const auto other = with({{2, "B"}, {3, "c"}}, 2);
  EXPECT_EQ(merge_fingerprints(mine, other), 1u);
  EXPECT_EQ(entries(*mine.fingerprints), (std::map<uint64_t, std::string>{{1, "a"}, {2, "b"}, {3, "c"}}));
  EXPECT_EQ(mine.input_bytes, 1u);  // wraps
  EXPECT_EQ(before->size(), 2u);    // the earlier holder keeps its contents
  EXPECT_EQ(other.fingerprints->size(), 2u);

  EXPECT_EQ(merge_fingerprints(mine, other), 0u);
  EXPECT_EQ(mine.input_bytes, 3u);
  EXPECT_EQ(merge_fingerprints(mine, FingerprintResults{}), 0u);
}

TEST(IndexMethods, WriteThenMergeBack) {
  TempDir dir;
  const auto source = with({{5, "five"}, {3, "three"}});
  // The directory out does not exist yet; write_index creates it.
  auto path = write_index(source, (dir.path() / "out").string(), std::nullopt);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, (dir.path() / "out" / (vz::hex_encode_lower(source.sha256) + "-2-2.rbixb")).string());
  auto suffixed = write_index(source, dir.path().string(), ".rbixk");
  ASSERT_TRUE(suffixed);
  EXPECT_TRUE(suffixed->ends_with("-2-2.rbixk"));

  auto target = with({{3, "kept"}}, 10);
  auto added = merge_index(target, *path);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(*added, 1u);
  EXPECT_EQ(entries(*target.fingerprints), (std::map<uint64_t, std::string>{{3, "kept"}, {5, ""}}));
  EXPECT_EQ(target.input_bytes, 10u);
  EXPECT_EQ(*merge_index(target, *path), 0u);
}

TEST(IndexMethods, EmptyResultWritesNothing) {
  TempDir dir;
  auto path = write_index(FingerprintResults{}, (dir.path() / "never").string(), std::nullopt);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "");
  EXPECT_FALSE(fs::exists(dir.path() / "never"));
}

TEST(IndexMethods, AnNmerInTwoDocumentsCountsOnce) {
  TempDir dir;
  // Two documents sharing n-mer 8, laid out as the writer lays out one.
  auto one = write_dava_file_at(std::vector<uint64_t>{7, 8}, "aa", dir.path().string(), ".rbixb", 2, 2, 1);
  auto two = write_dava_file_at(std::vector<uint64_t>{8, 9}, "bb", dir.path().string(), ".rbixb", 2, 2, 1);
  ASSERT_TRUE(one && two);
  const std::string a = dava_test::read_file(*one), b = dava_test::read_file(*two);
  auto le = [](std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  // A one-document file is header, data and a 28-byte table entry; cutting off both ends leaves
  // the data, whose last 24 bytes are the metadata block.
  const std::string data_a = a.substr(kHeaderSize, a.size() - kHeaderSize - 28);
  const std::string data_b = b.substr(kHeaderSize, b.size() - kHeaderSize - 28);
  const uint64_t block_len = 24, meta_a = data_a.size() - block_len, meta_b = data_b.size() - block_len;
  std::string table;
  // Each entry takes 8 + 8 + 8 + 4 = 28 bytes. Its offsets count from the start of the new file,
  // so the second document's are shifted by data_a.size().
  for (auto [at, meta] : {std::pair{kHeaderSize, meta_a}, std::pair{kHeaderSize + data_a.size(), meta_b}}) {
    le(table, 0, 8);
    le(table, at, 8);
    le(table, at + meta, 8);
    le(table, block_len, 4);
  }
  const uint64_t table_at = kHeaderSize + data_a.size() + data_b.size();
  // The header comes to 4 + 4 + 4 + 8 * 8 = 76 bytes and has to match kHeaderSize, from which the
  // offsets above are counted; the 56 is the size of two table entries.
  std::string file = "DAVA";
  le(file, 1, 4);
  le(file, 1, 4);
  for (uint64_t w : {uint64_t{2}, uint64_t{0}, uint64_t{0}, table_at, table_at + 56, table_at + 56, uint64_t{0},
                     uint64_t{0}}) {
    le(file, w, 8);
  }
  dava_test::write_file(dir.path() / "two.rbixb", file + data_a + data_b + table);

  auto target = with({});
  auto added = merge_index(target, (dir.path() / "two.rbixb").string());
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(*added, 3u);
}

TEST(IndexMethods, FailuresNameTheirStepAndChangeNothing) {
  TempDir dir;
  dava_test::write_file(dir.path() / "bad.rbixb", std::string(80, 'x'));
  // Exactly 76 bytes, so a table at offset 76 starts at the end of the file and the first read of
  // it gets nothing.
  std::string cut = "DAVA" + std::string(72, '\0');
  cut[12] = 1;   // one document
  cut[36] = 76;  // whose table entry is past the end
  dava_test::write_file(dir.path() / "cut.rbixb", cut);

  auto target = with({{1, "a"}});
  const auto before = target.fingerprints;
  auto bad = merge_index(target, (dir.path() / "bad.rbixb").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Failed to open DAVA file: invalid data format: Invalid magic bytes in .dava file");
  auto unread = merge_index(target, (dir.path() / "cut.rbixb").string());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().display(), "Failed to read DAVA documents: I/O error: failed to fill whole buffer");
  // Compares the pointers: a failed merge leaves the very same map in place, not an equal copy.
  EXPECT_EQ(target.fingerprints, before);

  dava_test::write_file(dir.path() / "file", "x");
  auto unwritable = write_index(target, (dir.path() / "file").string(), std::nullopt);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().display().starts_with("Failed to write DAVA file: I/O error: "));
}
