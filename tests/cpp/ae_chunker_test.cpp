#include "pipeline/ae_chunker.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include "common/log.h"
#include "common/runtime.h"
#include "dava/fingerprint_map.h"
#include "pipeline/run_context.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>
#include <unordered_map>
#include <random>
#include <string>
#include <vector>

using vz::pipeline::AeChunker;
using vz::pipeline::ChunkMap;

namespace {

// The cut rule written down literally: every position is tested against the whole chunk to
// its left and the whole window to its right. Quadratic, for comparison only.
struct LiteralChunker {
  std::size_t w;
  std::uint64_t mask;
  std::string buf;
  std::size_t scan = 0, start = 0;
  std::vector<std::pair<std::size_t, std::size_t>> cuts;  // every cut, in order

  LiteralChunker(std::size_t window, std::uint32_t bits) : w(window), mask(vz::pipeline::key_mask_for_bits(bits)) {}

  bool admitted(std::size_t c) const {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]); };
    if (at(c) >= 0x80 && at(c) <= 0xBF) return false;
    if (at(c - 1) >= 0xC0 && at(c - 1) <= 0xDF) return false;
    if (c >= 2 && at(c - 1) >= 0x80 && at(c - 1) <= 0xBF && at(c - 2) >= 0xE0 && at(c - 2) <= 0xEF) return false;
    if (c >= 3 && at(c - 1) >= 0x80 && at(c - 1) <= 0xBF && at(c - 2) >= 0x80 && at(c - 2) <= 0xBF &&
        at(c - 3) >= 0xF0 && at(c - 3) <= 0xF7)
      return false;
    return true;
  }

  std::map<std::uint64_t, std::string> process(const std::string& block) {
    std::map<std::uint64_t, std::string> out;
    if (block.empty()) return out;
    buf += block;
    const std::size_t n = buf.size();
    std::size_t p = scan;
    while (p + w < n) {
      const auto b = static_cast<unsigned char>(buf[p]);
      bool pass = true;
      for (std::size_t i = start; i < p && pass; ++i) pass = b <= static_cast<unsigned char>(buf[i]);
      for (std::size_t i = p + 1; i <= p + w && pass; ++i) pass = b <= static_cast<unsigned char>(buf[i]);
      if (!pass) {
        ++p;
        continue;
      }
      const std::size_t c = p + w;
      if (admitted(c)) emit(out, c);
      p = c;
    }
    scan = p;
    return out;
  }

  std::map<std::uint64_t, std::string> finish() {
    std::map<std::uint64_t, std::string> out;
    if (buf.size() > start && buf.size() - start > w) emit(out, buf.size());
    return out;
  }

  void emit(std::map<std::uint64_t, std::string>& out, std::size_t end) {
    const std::string chunk = buf.substr(start, end - start);
    out[XXH3_64bits(chunk.data(), chunk.size()) & mask] = chunk;
    cuts.emplace_back(start, end);
    start = end;
  }
};

std::map<std::uint64_t, std::string> as_map(const std::optional<ChunkMap>& m) {
  std::map<std::uint64_t, std::string> out;
  if (m)
    for (const auto& e : *m) out[e.key] = std::string(e.value);
  return out;
}

std::vector<std::string> split(const std::string& input, int how, std::mt19937_64& rng) {
  std::vector<std::string> blocks;
  if (how == 0) return {input};
  for (std::size_t i = 0; i < input.size();) {
    std::size_t len = how == 1 ? 1 : 1 + rng() % (rng() % 3 == 0 ? 400 : 12);
    len = std::min(len, input.size() - i);
    blocks.push_back(input.substr(i, len));
    i += len;
  }
  return blocks;
}

std::string random_input(std::mt19937_64& rng) {
  const std::size_t len = rng() % 3000;
  std::string s;
  switch (rng() % 6) {
    case 0:  // any byte
      for (std::size_t i = 0; i < len; ++i) s += static_cast<char>(rng());
      break;
    case 1:  // two letters: long ties
      for (std::size_t i = 0; i < len; ++i) s += "ab"[rng() % 2];
      break;
    case 2: {  // UTF-8 text with 2-, 3- and 4-byte characters
      const char* pieces[] = {"a", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbd", "z", "\n"};
      while (s.size() < len) s += pieces[rng() % 8];
      break;
    }
    case 3:  // long descending and ascending runs
      while (s.size() < len) {
        const int run = 1 + rng() % 200;
        const bool down = rng() % 2;
        for (int i = 0; i < run; ++i) s += static_cast<char>(down ? 255 - i : i);
      }
      break;
    case 4:  // a text that refuses its cuts
      while (s.size() < len) s += " " + std::string(rng() % 70, 'a') + "\xef\xbf\xbd";
      break;
    default:  // lead and continuation bytes only
      for (std::size_t i = 0; i < len; ++i) s += static_cast<char>(0x80 + rng() % 0x78);
      break;
  }
  return s;
}

}  // namespace

TEST(AeChunker, MatchesLiteralRuleForEveryBlockSplit) {
  std::mt19937_64 rng(20261212);
  const std::size_t windows[] = {1, 2, 3, 4, 7, 16, 64};
  for (int round = 0; round < 3000; ++round) {
    const std::string input = random_input(rng);
    const std::size_t w = windows[rng() % 7];
    // Two key bits: most chunks of a call share an n-mer with an earlier one, which they replace.
    const std::uint32_t key_bits[] = {64, 32, 2};
    const std::uint32_t bits = key_bits[rng() % 3];
    std::vector<std::pair<std::size_t, std::size_t>> first_cuts;
    for (int how = 0; how < 3; ++how) {
      const auto blocks = split(input, how, rng);
      const bool borrow = rng() % 2;
      LiteralChunker ref(w, bits);
      AeChunker ae(w, bits);
      std::vector<ChunkMap> kept;
      for (const auto& block : blocks) {
        auto got = ae.process(block, borrow ? AeChunker::Retain::Borrow : AeChunker::Retain::Copy);
        ASSERT_EQ(as_map(got), ref.process(block)) << "round " << round << " window " << w << " split " << how;
        if (got) kept.push_back(std::move(*got));
      }
      auto tail = ae.finish();
      ASSERT_EQ(as_map(tail), ref.finish()) << "round " << round;
      // Chunks of earlier calls are still readable after later appends moved to new storage.
      std::size_t total = 0;
      for (const auto& m : kept)
        for (const auto& e : m) total += e.value.size();
      EXPECT_LE(total, input.size());
      if (how == 0) first_cuts = ref.cuts;
      else ASSERT_EQ(ref.cuts, first_cuts) << "cuts depend on the block split, round " << round;
    }
  }
}

// Chunks added straight to a fingerprint map are the chunks of the per-block maps added one map
// after the other: the same entries, values and order, for every block split and key width.
TEST(AeChunker, ChunksIntoAFingerprintMapMatchThePerBlockMaps) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 1500; ++round) {
    const std::string input = random_input(rng);
    const std::size_t w = 1 + rng() % 16;
    const std::uint32_t bits = rng() % 2 ? 32 : 3;  // three bits: n-mers repeat within and across blocks
    for (int how = 0; how < 3; ++how) {
      const auto blocks = split(input, how, rng);
      AeChunker by_maps(w, bits), direct(w, bits);
      vz::dava::FingerprintMap expected, got;
      for (const auto& block : blocks) {
        if (auto m = by_maps.process(block)) vz::pipeline::add_chunks(expected, *m);
        direct.process_into(block, AeChunker::Retain::Copy, got);
        ASSERT_EQ(got.size(), expected.size()) << "round " << round;
      }
      if (auto m = by_maps.finish()) vz::pipeline::add_chunks(expected, *m);
      if (auto m = direct.finish()) vz::pipeline::add_chunks(got, *m);
      const std::vector<std::pair<std::uint64_t, std::string_view>> a(expected.begin(), expected.end());
      const std::vector<std::pair<std::uint64_t, std::string_view>> b(got.begin(), got.end());
      ASSERT_EQ(a, b) << "round " << round << " split " << how;
    }
  }
}

namespace {
// Inputs of several kinds for the chunker's scans in pieces: some whose cuts a scan started
// anywhere meets at once (random bytes, text), some where it meets late or never (equal bytes cut
// every window from wherever a chunk starts, ramps, cuts refused inside characters).
std::string stretch(int kind, std::size_t len, std::mt19937_64& rng) {
  std::string s;
  s.reserve(len + 300);
  const char* words[] = {"the ", "of ", "and ", "people ", "between ", "world. ", "\n\n", "years "};
  while (s.size() < len) {
    switch (kind) {
      case 0: s += static_cast<char>(rng()); break;
      case 1: s += words[rng() % 8]; break;
      case 2: s.append(4096, 'x'); break;
      case 3: {
        const int run = 1 + static_cast<int>(rng() % 200);
        const bool down = rng() % 2;
        for (int i = 0; i < run; ++i) s += static_cast<char>(down ? 255 - i : i);
        break;
      }
      case 4: s += " " + std::string(rng() % 70, 'a') + "\xef\xbf\xbd"; break;
      case 5: s += "ab"[rng() % 2]; break;
      default: s += rng() % 5000 == 0 ? static_cast<char>(rng()) : 'q'; break;  // long ties, seldom broken
    }
  }
  s.resize(len);
  return s;
}

// n-mer -> chunk, first place and last chunk of each n-mer, as the fingerprints keep them.
template <class Entries>
std::vector<std::pair<std::uint64_t, std::string_view>> fingerprint_order(const Entries& entries) {
  std::vector<std::pair<std::uint64_t, std::string_view>> out;
  std::unordered_map<std::uint64_t, std::size_t> at;
  for (const auto& [key, value] : entries) {
    const auto [it, fresh] = at.emplace(key, out.size());
    if (fresh) out.emplace_back(key, value);
    else out[it->second].second = value;
  }
  return out;
}
}  // namespace

// A long stretch is scanned in pieces side by side and the pieces matched up after; the chunks,
// their order and the state the chunker goes on from are those of one scan, also when the stretch
// comes as blocks that follow one another and is scanned once they add up. Inputs whose pieces
// the true cuts meet at once (random bytes, text) and those where they meet late or never (equal
// bytes cut every window from wherever a chunk starts, ramps, cuts refused inside characters).
TEST(AeChunker, LongStretchesScannedInPiecesGiveTheOneScanChunks) {
  std::mt19937_64 rng(20261213);
  auto make = [&](int kind, std::size_t len) { return stretch(kind, len, rng); };
  auto as_list = [](const auto& entries) { return fingerprint_order(entries); };
  for (int kind = 0; kind < 7; ++kind) {
    for (const std::size_t w : {std::size_t{3}, std::size_t{64}, std::size_t{300}, std::size_t{400000}}) {
      for (const std::size_t head_len : {std::size_t{0}, std::size_t{1000} + rng() % 3000}) {
        const std::string head = make(kind, head_len), body = make(kind, (5 << 20) + rng() % 4096),
                          tail = make(kind, 5000);
        const std::string whole = head + body + tail;
        std::vector<ChunkMap::Entry> cuts;
        vz::pipeline::ae_chunks_of(whole, w, 32, cuts);
        std::vector<std::pair<std::uint64_t, std::string_view>> plain;
        for (const auto& c : cuts) plain.emplace_back(c.key, c.value);
        const auto expected = as_list(plain);
        ASSERT_GT(cuts.size(), 1u);

        // The body whole, or lent in blocks of 8 KiB that follow one another (left to scan until
        // they add up to a long stretch; the rest scanned when the copied tail comes, or by
        // finish() when the tail is lent with them).
        const std::string body_and_tail = body + tail;
        for (const bool in_blocks : {false, true}) {
          const bool tail_lent = in_blocks && kind % 2 == 1;
          const std::string_view lent = tail_lent ? std::string_view(body_and_tail) : std::string_view(body);
          AeChunker ae(w, 32);
          vz::dava::FingerprintMap got;
          if (!head.empty()) ae.process_into(head, AeChunker::Retain::Copy, got);
          if (in_blocks) {
            for (std::size_t i = 0; i < lent.size(); i += 8192) {
              ae.process_into(lent.substr(i, 8192), AeChunker::Retain::Borrow, got);
            }
          } else {
            ae.process_into(body, head.empty() ? AeChunker::Retain::Borrow : AeChunker::Retain::Copy, got);
          }
          if (!tail_lent) ae.process_into(tail, AeChunker::Retain::Copy, got);
          if (auto m = ae.finish()) vz::pipeline::add_chunks(got, *m);
          const auto actual = as_list(got);
          const auto where = ::testing::Message() << "kind " << kind << " window " << w << " head " << head_len
                                                  << (in_blocks ? " in blocks" : " whole");
          ASSERT_EQ(actual.size(), expected.size()) << where;
          std::size_t wrong = 0;  // entry by entry: a list of megabytes would flood the message
          for (std::size_t i = 0; i < actual.size(); ++i) wrong += actual[i] != expected[i];
          EXPECT_EQ(wrong, 0u) << where;
        }
      }
    }
  }
}

// Blocks apart from one another (normalised texts, an iterator's items) whose cuts were scanned
// ahead on their own: the chunker takes them over from the first cut its own scan shares with them,
// and the chunks, their order and the state it goes on from are those of one scan. Blocks lent or
// copied, some without cuts, some with cuts of another window (not taken), short and long ones.
TEST(AeChunker, BlocksWithCutsScannedAheadGiveTheOneScanChunks) {
  std::mt19937_64 rng(31);
  for (int kind = 0; kind < 7; ++kind) {
    for (const std::size_t w : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{5000}}) {
      std::vector<std::string> blocks;
      for (int i = 0; i < 24; ++i) {
        const std::size_t len = i % 5 == 4 ? 1 + rng() % 3000 : 4096 + rng() % 150000;
        blocks.push_back(stretch(kind, len, rng));
      }
      std::string whole;
      for (const auto& b : blocks) whole += b;
      std::vector<ChunkMap::Entry> cuts;
      vz::pipeline::ae_chunks_of(whole, w, 32, cuts);
      const auto expected = fingerprint_order(cuts);

      AeChunker ae(w, 32);
      vz::dava::FingerprintMap got;
      std::size_t taken = 0;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto ahead = vz::pipeline::ae_block_cuts(blocks[i], i % 7 == 6 ? w + 1 : w);
        EXPECT_EQ(ahead.has_value(), w >= 3) << "window " << w;
        taken += ahead && i % 7 != 6;
        const auto retain = i % 3 == 2 ? AeChunker::Retain::Copy : AeChunker::Retain::Borrow;
        ae.process_into(blocks[i], retain, got, i % 4 == 3 ? nullptr : (ahead ? &*ahead : nullptr));
      }
      if (auto m = ae.finish()) vz::pipeline::add_chunks(got, *m);
      const auto actual = fingerprint_order(got);
      const auto where = ::testing::Message() << "kind " << kind << " window " << w << " blocks with cuts " << taken;
      ASSERT_EQ(actual.size(), expected.size()) << where;
      std::size_t wrong = 0;  // entry by entry: a list of megabytes would flood the message
      for (std::size_t i = 0; i < actual.size(); ++i) wrong += actual[i] != expected[i];
      EXPECT_EQ(wrong, 0u) << where;
    }
  }
}

// A caller that puts a copy of the chunker's pending bytes somewhere and has it go on from there
// (a long chunk carried into one stretch of memory): the borrowed blocks that follow the copy are
// taken as one piece with it, and the chunks, their order and the state the chunker goes on from
// are those of one scan, whether the bytes carried lay in a borrowed block, in a bridge or in the
// chunker's own storage (blocks copied before), with or without cuts scanned ahead; carried again
// and again, also while the copy is being followed.
TEST(AeChunker, GoingOnFromACopyOfThePendingBytesGivesTheOneScanChunks) {
  std::mt19937_64 rng(47);
  for (int kind = 0; kind < 7; ++kind) {
    for (const std::size_t w : {std::size_t{3}, std::size_t{64}, std::size_t{5000}}) {
      std::vector<std::string> blocks;
      std::size_t bytes = 0;
      for (int i = 0; i < 30; ++i) {
        const std::size_t len = i % 5 == 4 ? 1 + rng() % 3000 : 4096 + rng() % 100000;
        blocks.push_back(stretch(kind, len, rng));
        bytes += len;
      }
      std::string whole;
      for (const auto& b : blocks) whole += b;
      std::vector<ChunkMap::Entry> cuts;
      vz::pipeline::ae_chunks_of(whole, w, 32, cuts);
      const auto expected = fingerprint_order(cuts);

      // Room for every block and every copy of pending bytes (each at most what was given, one
      // for each of at most half the blocks).
      std::vector<char> stretch_memory(bytes + blocks.size() / 2 * bytes + 64);
      std::size_t used = 0;
      bool following = false;  // the last block went right after the copy or the block before it
      std::size_t carried = 0;
      AeChunker ae(w, 32);
      vz::dava::FingerprintMap got;
      std::uint64_t given = 0;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const bool carry = i % 6 == 2 || i % 6 == 3 || (i % 6 == 4 && !following);
        if (carry) {
          const std::string_view pending = ae.pending();
          ASSERT_LE(pending.size(), given);
          ASSERT_GE(pending.size(), std::min<std::uint64_t>(given, ae.open_chunk()));
          ASSERT_EQ(pending, std::string_view(whole).substr(given - pending.size(), pending.size())) << i;
          ASSERT_LE(used + pending.size(), stretch_memory.size());
          char* const copy = stretch_memory.data() + used;
          std::copy(pending.begin(), pending.end(), copy);
          ae.go_on_from(copy);
          used += pending.size();
          carried += !pending.empty();
        }
        std::string_view block = blocks[i];
        AeChunker::Retain retain = i % 6 == 0 ? AeChunker::Retain::Copy : AeChunker::Retain::Borrow;
        if (carry || (following && i % 6 == 4)) {  // right after the copy, or after the block there
          ASSERT_LE(used + block.size(), stretch_memory.size());
          char* const at = stretch_memory.data() + used;
          std::copy(block.begin(), block.end(), at);
          block = std::string_view(at, block.size());
          used += block.size();
          retain = AeChunker::Retain::Borrow;
          following = true;
        } else {
          following = false;
        }
        const auto ahead = vz::pipeline::ae_block_cuts(block, w);
        ae.process_into(block, retain, got, i % 4 == 1 && ahead ? &*ahead : nullptr);
        given += block.size();
      }
      if (auto m = ae.finish()) vz::pipeline::add_chunks(got, *m);
      const auto actual = fingerprint_order(got);
      const auto where = ::testing::Message() << "kind " << kind << " window " << w;
      EXPECT_GT(carried, 5u) << where;
      ASSERT_EQ(actual.size(), expected.size()) << where;
      std::size_t wrong = 0;  // entry by entry: a list of megabytes would flood the message
      for (std::size_t i = 0; i < actual.size(); ++i) wrong += actual[i] != expected[i];
      EXPECT_EQ(wrong, 0u) << where;
      if (kind <= 1 && w == 64) {  // chunks that cut often: some lie where the copies were followed
        const char* const lo = stretch_memory.data();
        const char* const hi = lo + used;
        EXPECT_TRUE(std::any_of(actual.begin(), actual.end(), [&](const auto& e) {
          return e.second.data() >= lo && e.second.data() < hi;
        })) << where;
      }
    }
  }
}

// A long block is scanned with stop points: the work of a call asked to stop ends in Stopped
// (the run that gave the block ends as stopped), whether the block is scanned in pieces or not.
TEST(AeChunker, ALongScanStopsWhenItsWorkIsToStop) {
  std::mt19937 rng(7);
  std::string block(24 << 20, '\0');
  for (char& c : block) c = static_cast<char>('a' + rng() % 26);
  auto stop = std::make_shared<std::atomic<bool>>(true);
  vz::runtime::Scope scope(stop);
  for (const std::size_t size : {std::size_t{3} << 20, block.size()}) {  // scanned alone, in pieces
    AeChunker chunker;
    vz::dava::FingerprintMap map;
    EXPECT_THROW(chunker.process_into(std::string_view(block).substr(0, size), AeChunker::Retain::Borrow, map),
                 vz::runtime::Stopped)
        << size;
  }
  stop->store(false);
  AeChunker chunker;
  vz::dava::FingerprintMap map;
  EXPECT_GT(chunker.process_into(block, AeChunker::Retain::Borrow, map), 0u);
}

TEST(AeChunker, EqualBytesCutEveryWindow) {
  AeChunker ae(64, 32);
  const auto got = ae.process(std::string(1000, 'x'));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);  // 15 equal chunks share one n-mer
  EXPECT_EQ(std::string(got->begin()->value), std::string(64, 'x'));
  EXPECT_FALSE(ae.finish());  // 40 bytes left: not hashed
}

TEST(AeChunker, TailRule) {
  struct Case {
    std::size_t len;
    bool tail_chunk;
  };
  // A strictly rising input never finds a minimum followed by a full window except at its
  // first byte, so with window 64 the first cut is at 64 and the rest is the tail.
  for (const Case c : {Case{10, false}, Case{64, false}, Case{64 + 64, false}, Case{64 + 65, true}}) {
    std::string s;
    for (std::size_t i = 0; i < c.len; ++i) s += static_cast<char>(i);
    AeChunker ae(64, 64);
    ae.process(s);
    const auto tail = ae.finish();
    ASSERT_EQ(tail.has_value(), c.tail_chunk) << c.len;
    if (tail) {
      EXPECT_EQ(tail->size(), 1u);
      EXPECT_EQ(tail->begin()->value.size(), 65u);
    }
  }
}

TEST(AeChunker, KeyMask) {
  EXPECT_EQ(vz::pipeline::key_mask_for_bits(0), 0u);
  EXPECT_EQ(vz::pipeline::key_mask_for_bits(32), 0xFFFFFFFFu);
  EXPECT_EQ(vz::pipeline::key_mask_for_bits(64), ~std::uint64_t{0});
  EXPECT_EQ(vz::pipeline::key_mask_for_bits(65), 1u);
  EXPECT_EQ(vz::pipeline::key_mask_for_bits(128), 0u);

  const std::string s(200, 'q');
  const std::uint64_t full = XXH3_64bits(s.data(), 64);
  AeChunker wide(64, 64), narrow(64, 32);
  EXPECT_EQ(wide.process(s)->begin()->key, full);
  EXPECT_EQ(narrow.process(s)->begin()->key, full & 0xFFFFFFFFu);
}

TEST(AeChunker, DoesNotCutInsideUtf8Characters) {
  // Spaces are the minima; every cut 64 bytes after a space lands on a continuation byte.
  std::string unit = " " + std::string(62, 'a') + "\xef\xbf\xbd";
  std::string text;
  for (int i = 0; i < 100; ++i) text += unit;
  AeChunker ae(64, 32);
  EXPECT_FALSE(ae.process(text));
  const auto tail = ae.finish();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->begin()->value, text);
}

TEST(AeChunker, EmptyBlockChangesNothing) {
  AeChunker ae(4, 32);
  EXPECT_FALSE(ae.process("abc"));
  EXPECT_FALSE(ae.process(""));
  EXPECT_EQ(ae.bytes_seen(), 3u);
  EXPECT_FALSE(ae.finish());
}

TEST(AeChunker, ChunksOutliveTheChunker) {
  ChunkMap all;
  std::string input;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50000; ++i) input += static_cast<char>(rng());
  {
    AeChunker ae(16, 64);
    for (std::size_t i = 0; i < input.size(); i += 333) {
      std::string block = input.substr(i, 333);  // destroyed right after the call
      if (auto m = ae.process(block)) all.merge(*m);
    }
    if (auto m = ae.finish()) all.merge(*m);
  }
  ASSERT_GT(all.size(), 100u);
  for (const auto& e : all) {
    EXPECT_EQ(XXH3_64bits(e.value.data(), e.value.size()), e.key);
    EXPECT_NE(input.find(e.value), std::string::npos);
  }
}

TEST(AeChunker, InputBlocksAreKeptOrCopiedWithTheSameChunks) {
  std::mt19937_64 rng(11);
  std::string input;
  for (int i = 0; i < 200000; ++i) input += static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 20);
  ChunkMap from_blocks, from_views;
  {
    AeChunker by_block(32, 64), by_view(32, 64);
    for (std::size_t i = 0; i < input.size();) {
      const std::size_t len = std::min<std::size_t>(input.size() - i, rng() % 3 ? rng() % 100 : 4096 + rng() % 20000);
      if (auto m = by_block.process(vz::pipeline::Block(input.substr(i, len)))) from_blocks.merge(*m);
      if (auto m = by_view.process(std::string_view(input).substr(i, len))) from_views.merge(*m);
      i += len;
    }
    if (auto m = by_block.finish()) from_blocks.merge(*m);
    if (auto m = by_view.finish()) from_views.merge(*m);
  }
  ASSERT_EQ(from_blocks.size(), from_views.size());
  for (const auto& e : from_views) {
    const auto* other = from_blocks.find(e.key);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(*other, e.value);
  }
}

// Megabytes whose chunks change length on the way (random bytes: long chunks; a zero byte before
// every 64 printable bytes: a chunk every 65 bytes), so that a chunk table sized by the first
// chunks must grow, and whose copies fill segments of several MiB.
TEST(AeChunker, LargeInputsCopiedOrBorrowedGiveTheOneShotChunks) {
  std::mt19937_64 rng(3);
  std::string input;
  for (int part = 0; part < 6; ++part) {
    const std::size_t len = (part % 2 ? 300 : 900) * 1024;
    for (std::size_t i = 0; i < len; ++i)
      input += part % 2 ? (i % 65 == 0 ? '\0' : static_cast<char>(0x20 + rng() % 0x5f)) : static_cast<char>(rng());
  }
  std::map<std::uint64_t, std::string> expected;
  {
    std::vector<ChunkMap::Entry> cuts;
    vz::pipeline::ae_chunks_of(input, 64, 32, cuts);
    ASSERT_GT(cuts.size(), 20000u);
    for (const auto& c : cuts) expected[c.key] = std::string(c.value);
  }
  // Borrowed blocks that follow one another in one buffer are kept as one piece, never copied;
  // a copied block among them (every `copy_every`-th) goes to the chunker's storage, and so do
  // the blocks after it.
  constexpr std::size_t kNever = SIZE_MAX;
  for (const std::size_t block : {input.size(), std::size_t{65536}, std::size_t{8192}}) {
    for (const auto retain : {AeChunker::Retain::Copy, AeChunker::Retain::Borrow}) {
      for (const std::size_t copy_every : {kNever, std::size_t{37}}) {
        std::string source = input;
        const auto in_source = [&](std::string_view v) {
          return v.data() >= source.data() && v.data() + v.size() <= source.data() + source.size();
        };
        std::vector<ChunkMap> kept;
        bool copied_yet = false;
        {
          AeChunker ae(64, 32);
          for (std::size_t i = 0, n = 1; i < source.size(); i += block, ++n) {
            const bool copy = retain == AeChunker::Retain::Copy || n % copy_every == 0;
            copied_yet = copied_yet || copy;
            auto m = ae.process(std::string_view(source).substr(i, block), copy ? AeChunker::Retain::Copy : retain);
            if (!m) continue;
            if (!copied_yet) {
              for (const auto& e : *m) ASSERT_TRUE(in_source(e.value)) << "block " << block << " call " << n;
            }
            kept.push_back(std::move(*m));
          }
          if (auto m = ae.finish()) kept.push_back(std::move(*m));
        }
        std::map<std::uint64_t, std::string> got;
        for (const auto& m : kept)
          for (const auto& e : m) got[e.key] = std::string(e.value);
        ASSERT_EQ(got, expected) << "block " << block << " copy every " << copy_every;
        // Copied chunks live in the chunker's storage, kept by the maps after the chunker went.
        if (retain == AeChunker::Retain::Copy) {
          std::fill(source.begin(), source.end(), '\0');
          for (const auto& m : kept)
            for (const auto& e : m) ASSERT_EQ(std::string(e.value), expected[e.key]);
        }
      }
    }
  }
}

// Borrowed blocks that lie apart (each in a buffer of its own, as text moved by normalising, or
// cut from one buffer with gaps between them, as a trimmed text in a file's copy) give the chunks
// of the input in one piece. Chunks that begin far enough into such a block point into it (it is
// borrowed, not copied); the chunks spanning a gap live in the chunker's storage and keep their
// bytes while later gaps are bridged, and after the borrowed buffers are gone.
TEST(AeChunker, BorrowedBlocksApartGiveTheOneShotChunks) {
  struct Case {
    const char* name;
    int kind;  // 0: random bytes, 1: text with a few multi-byte letters, 2: equal bytes, 3: one chunk, 4: both
    std::size_t block;     // block length (the last one shorter)
    std::size_t gap;       // bytes left out between blocks in one buffer; 0: each block in a buffer of its own
    std::size_t copy_every;  // every n-th block copied; 0: none
  };
  const Case cases[] = {
      {"random, 8 KiB, own buffers", 0, 8192, 0, 0},
      {"random, 8 KiB, gaps of 1", 0, 8192, 1, 0},
      {"text, 8 KiB, gaps of 3", 1, 8192, 3, 0},
      {"text, 8 KiB, own buffers, copies among them", 1, 8192, 0, 5},
      {"text, 1 KiB blocks (smallest bridged), gaps of 2", 1, 1024, 2, 0},
      {"text, blocks shorter than a bridge, gaps of 1", 1, 700, 1, 0},
      {"random, 64 KiB, gaps of 7, copies among them", 0, 65536, 7, 3},
      {"equal bytes: every chunk a window long", 2, 8192, 5, 0},
      {"no cut for blocks on end (each cut would split a character)", 3, 8192, 1, 0},
      {"cuts far apart, own buffers", 4, 8192, 0, 0},
      // Long chunks outgrow one segment after another; those no chunk was cut from go.
      {"cuts far apart, gaps of 1, copies among them", 4, 8192, 1, 4},
      {"cuts far apart, 1 KiB own buffers, copies among them", 4, 1024, 0, 3},
  };
  std::mt19937_64 rng(19);
  for (const Case& c : cases) {
    std::string input;
    const std::size_t len = 3 << 20;
    const char* letters[] = {"a", "e", " ", "t", "o", "\n", "\xc3\xa9", "\xe2\x82\xac", "s", "r"};
    while (input.size() < len) {
      if (c.kind == 0) input += static_cast<char>(rng());
      else if (c.kind == 1) input += letters[rng() % 1000 < 5 ? 6 + rng() % 2 : rng() % 6 + (rng() % 2) * 2];
      else if (c.kind == 2) input += 'q';
      else if (c.kind == 3) input += "\xc3\x80";
      else input += input.size() % 300000 < 200000 ? "\xc3\x80" : letters[rng() % 6];
    }
    std::vector<ChunkMap::Entry> cuts;
    vz::pipeline::ae_chunks_of(input, 64, 32, cuts);
    std::map<std::uint64_t, std::string> expected;
    for (const auto& e : cuts) expected[e.key] = std::string(e.value);

    // The blocks, where the chunker is given them.
    std::vector<std::string_view> blocks;
    std::vector<std::string> own;
    std::string spread;  // the blocks in one buffer, `gap` filler bytes after each
    for (std::size_t at = 0; at < input.size(); at += c.block) blocks.push_back(std::string_view(input).substr(at, c.block));
    if (c.gap == 0) {
      own.reserve(blocks.size());
      for (auto& b : blocks) b = own.emplace_back(b);
    } else {
      spread.reserve(input.size() + blocks.size() * c.gap);
      std::vector<std::size_t> offsets;
      for (const auto b : blocks) {
        offsets.push_back(spread.size());
        spread.append(b);
        spread.append(c.gap, '\x01');
      }
      for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = std::string_view(spread).substr(offsets[i], blocks[i].size());
    }
    const auto borrowed_from = [&](std::string_view v) {
      for (const auto b : blocks)
        if (v.data() >= b.data() && v.data() + v.size() <= b.data() + b.size()) return true;
      return false;
    };

    vz::dava::FingerprintMap got;
    std::size_t in_blocks = 0;
    {
      AeChunker ae(64, 32);
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const bool copy = c.copy_every != 0 && i % c.copy_every == c.copy_every - 1;
        ae.process_into(blocks[i], copy ? AeChunker::Retain::Copy : AeChunker::Retain::Borrow, got);
      }
      if (auto m = ae.finish()) vz::pipeline::add_chunks(got, *m);
    }
    for (const auto& [key, value] : got) in_blocks += borrowed_from(value);
    // Compared entry by entry: a map of megabytes would flood the failure message.
    ASSERT_EQ(got.size(), expected.size()) << c.name;
    std::size_t wrong = 0;
    for (const auto& [key, value] : got) wrong += expected.count(key) == 0 || expected[key] != value;
    ASSERT_EQ(wrong, 0u) << c.name;
    if (c.block >= 8192 && c.kind < 2) {
      EXPECT_GT(in_blocks, got.size() / 2) << c.name << ": blocks copied, not borrowed";
    }
    // The borrowed bytes go; the chunks the chunker copied stay.
    std::fill(own.begin(), own.end(), std::string());
    std::fill(spread.begin(), spread.end(), '\0');
    wrong = 0;
    for (const auto& [key, value] : got) wrong += !borrowed_from(value) && expected[key] != value;
    EXPECT_EQ(wrong, 0u) << c.name << ": copied chunks lost their bytes";
  }
}

TEST(AeChunker, ReleasedListKeepsEntriesAndStorage) {
  std::string input;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) input += static_cast<char>(rng());
  vz::pipeline::ChunkList list;
  std::vector<std::pair<std::uint64_t, std::string>> expected;
  {
    AeChunker ae(16, 64);
    auto m = ae.process(std::string(input));
    ASSERT_TRUE(m);
    for (const auto& e : *m) expected.emplace_back(e.key, std::string(e.value));
    list = std::move(*m).release();
  }
  ASSERT_EQ(list.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(list.entries[i].key, expected[i].first);
    EXPECT_EQ(list.entries[i].value, expected[i].second);
  }
}

namespace {
struct RecordSink : vz::log::Sink {
  std::vector<std::tuple<vz::log::Level, std::string, std::string>> records;
  bool enabled(vz::log::Level, std::string_view) override { return true; }
  void write(const vz::log::Record& r) override {
    records.emplace_back(r.level, std::string(r.target), std::string(r.message));
  }
};
}  // namespace

TEST(AeChunker, LogRecords) {
  using vz::log::Level;
  RecordSink sink;
  ASSERT_TRUE(vz::log::set_sink(&sink));
  AeChunker ae(64, 0);  // key bits 0: every n-mer is 0
  ae.process(std::string(100, 'x'));
  ae.process("");
  ae.process("y");
  ae.finish();
  vz::log::set_sink(nullptr);
  const std::string zero = "compute_hash: masked_hash is zero (hash=" +
                           std::to_string(XXH3_64bits(std::string(64, 'x').data(), 64)) +
                           ", mask=0), may lead to hash collisions";
  const std::string ae_target = "voroved::ae_processor", chunker = "streaming_core::ae_chunker";
  const std::vector<std::tuple<Level, std::string, std::string>> expected = {
      {Level::Debug, ae_target, "Processing AE chunk of size: 100"},
      {Level::Debug, chunker, "AE processor started processing chunk"},
      {Level::Warn, ae_target, zero},
      {Level::Debug, ae_target, "AE processing completed, returning 1 chunks"},
      {Level::Info, chunker, "AE processor completed successfully with 1 chunks"},
      {Level::Debug, ae_target, "Processing AE chunk of size: 0"},
      {Level::Debug, chunker, "AE processor started processing chunk"},
      {Level::Warn, chunker, "Empty chunk provided to AE processor"},
      {Level::Debug, ae_target, "Processing AE chunk of size: 1"},
      {Level::Debug, chunker, "AE processor started processing chunk"},
      {Level::Debug, ae_target, "AE processing completed, no chunks produced"},
  };
  EXPECT_EQ(sink.records, expected);
}
