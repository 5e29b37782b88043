/*
 * Checks SHA-256 hashing in blocks and in one call, and the texts of the pipeline's errors. A
 * processor takes any number of blocks and is then finalised once; after that, or after its
 * callback has asked it to stop, further calls return errors. Splits are compared with the
 * one-call digest of the same data, while a few literal digests tie both forms to the standard.
 */
#include "pipeline/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(const vz::pipeline::Sha256Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string digest_of_blocks(std::initializer_list<std::string> blocks) {
  vz::pipeline::Sha256Processor p;
  for (const auto& b : blocks) EXPECT_TRUE(p.process_chunk(b));
  auto d = p.finalize();
  EXPECT_TRUE(d);
  return hex(*d);
}

TEST(Sha256Processor, StandardDigestsWhateverTheBlockSplit) {
  EXPECT_EQ(digest_of_blocks({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of_blocks({"", ""}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of_blocks({"ab", "c"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Around the one-block/two-block padding boundary, split at every position.
  for (size_t n : {55, 56, 63, 64, 65, 127, 128}) {
    // Padding needs a 0x80 byte and an 8-byte length, so 55 bytes still fit one 64-byte block (55
    // + 1 + 8 = 64) and 56 need a second. Cut 0 also makes the first part empty.
    std::string data(n, 'x');
    std::string whole = hex(vz::pipeline::sha256_of(data));
    for (size_t cut = 0; cut <= n; cut += 7) {
      EXPECT_EQ(digest_of_blocks({data.substr(0, cut), data.substr(cut)}), whole) << n << " " << cut;
    }
  }
  // The loop above compares the two forms only with each other; this literal fixes the two-block
  // padding itself.
  EXPECT_EQ(hex(vz::pipeline::sha256_of(std::string(56, 'a'))),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  // Long blocks go in steps of 16 KiB: sizes around one and two steps and far beyond, whole and cut.
  std::string long_data;
  // Varied bytes matter here: with one repeated letter, steps hashed in the wrong order would
  // still give the right digest.
  for (size_t i = 0; i < 200000; ++i) long_data += static_cast<char>((i * 2654435761u) >> 13);
  for (size_t n : {size_t{16383}, size_t{16384}, size_t{32767}, size_t{32768}, size_t{32769}, size_t{49153},
                   size_t{200000}}) {
    const std::string data = long_data.substr(0, n);
    const std::string whole = hex(vz::pipeline::sha256_of(data));
    EXPECT_EQ(digest_of_blocks({data}), whole) << n;
    // A third is rarely a multiple of 64: 16384 / 3 = 5461 leaves 21 bytes in an unfinished hash
    // block, which the second part must complete before its own steps begin.
    EXPECT_EQ(digest_of_blocks({data.substr(0, n / 3), data.substr(n / 3)}), whole) << n;
  }
}

TEST(Sha256Processor, RefusesWorkAfterFinalisation) {
  vz::pipeline::Sha256Processor p(true);
  ASSERT_TRUE(p.process_chunk("abc"));
  auto first = p.finalize();
  ASSERT_TRUE(first);
  auto again = p.process_chunk("more");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Processor has already been finalized");
  EXPECT_EQ(again.error().debug(), "AlreadyFinalized");
  // Finalising twice gives an error rather than the first digest again.
  auto second = p.finalize();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, vz::pipeline::ProcessorError::Kind::AlreadyFinalized);
}

// A long block hashed in steps gives the digest of one step; stopped between steps, the
// processor never gives a digest of the part it saw.
TEST(Sha256Processor, LongBlockInStepsAndStopped) {
  const std::string big((std::size_t{64} << 20) * 2 + 5, 'x');
  int asked = 0;
  vz::pipeline::Sha256Processor whole, stepped, stopped;
  ASSERT_TRUE(whole.process_chunk(big));
  ASSERT_TRUE(stepped.process_chunk(big, [&] { return ++asked > 0; }));
  // The data is 64 MiB, 64 MiB and 5 bytes, so the callback is asked at the two boundaries between
  // steps, not before the first or after the last.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(hex(*whole.finalize()), hex(*stepped.finalize()));

  auto r = stopped.process_chunk(big, [] { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Processing stopped");
  // The stop is lasting: a later block is refused even though it comes without a callback.
  EXPECT_FALSE(stopped.process_chunk("more"));
  auto d = stopped.finalize();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().debug(), "Stopped");

  // The one-shot digest of a long buffer asks at least once a MiB, and gives nothing when stopped.
  std::string body;
  for (std::size_t i = 0; body.size() < (std::size_t{3} << 20) + 5; ++i) body += std::to_string(i * 2654435761u);
  asked = 0;
  const auto once = vz::pipeline::sha256_of(body, [&] { return ++asked > 0; });
  ASSERT_TRUE(once);
  EXPECT_EQ(hex(*once), hex(vz::pipeline::sha256_of(body)));
  // A lower bound, as the text is just over 3 MiB and the callback may be asked more often than
  // once a MiB.
  EXPECT_GE(asked, 3);
  EXPECT_FALSE(vz::pipeline::sha256_of(body, [] { return false; }));
}

TEST(PipelineErrors, DisplayTexts) {
  using vz::pipeline::PipelineError;
  using vz::pipeline::ProcessorError;
  ProcessorError lock{ProcessorError::Kind::LockError, "poisoned lock: another task failed inside"};
  EXPECT_EQ(lock.display(), "Internal lock error: poisoned lock: another task failed inside");
  EXPECT_EQ(lock.debug(), "LockError(\"poisoned lock: another task failed inside\")");
  EXPECT_EQ((PipelineError{PipelineError::Kind::Sha256, "AlreadyFinalized"}).display(), "SHA-256 error: AlreadyFinalized");
  // The prefix is added whatever the message holds, so one that already carries it shows it twice.
  EXPECT_EQ((PipelineError{PipelineError::Kind::JsonProcessing, "JSON processing error: x"}).display(),
            "JSON processing error: JSON processing error: x");
  EXPECT_EQ((PipelineError{PipelineError::Kind::ThromLookup, "t"}).display(), "THROM lookup error: t");
  EXPECT_EQ((PipelineError{PipelineError::Kind::Input, "TypeError: x"}).display(), "Input error: TypeError: x");
}

}  // namespace
