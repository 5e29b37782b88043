// The vector scans read only the bytes they are given. Each text is laid right before an
// inaccessible page (a read past its end faults) and right after one (a read before its start
// faults), for every length around the scans' block sizes, with both kinds of scan. A std::string
// would hide a one-byte over-read behind its terminator; these views end at the page's edge.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "both_scans.h"
#include "common/utf8.h"
#include "content_typer/structured.h"
#include "content_typer/text_scan.h"
#include "content_typer/unwrap_loop.h"
#include "pipeline/ae_chunker.h"
#include "pipeline/json_processor.h"
#include "pipeline/text_normalizer.h"

namespace {

// Readable pages for at least `bytes` bytes between two inaccessible ones. Texts go at either edge.
class GuardedPages {
 public:
  explicit GuardedPages(size_t bytes = 1) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (bytes + page - 1) / page * page;
    guard_ = page;
    void* m = mmap(nullptr, size_ + 2 * guard_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(m);
    if (mprotect(base_ + guard_, size_, PROT_READ | PROT_WRITE) != 0) throw std::runtime_error("mprotect failed");
  }
  ~GuardedPages() { munmap(base_, size_ + 2 * guard_); }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  size_t capacity() const { return size_; }
  // The text with nothing readable after its last byte.
  std::string_view at_end(std::string_view text) {
    char* to = base_ + guard_ + size_ - text.size();
    std::memcpy(to, text.data(), text.size());
    return {to, text.size()};
  }
  // The text with nothing readable before its first byte.
  std::string_view at_start(std::string_view text) {
    std::memcpy(base_ + guard_, text.data(), text.size());
    return {base_ + guard_, text.size()};
  }

 private:
  size_t size_ = 0;
  size_t guard_ = 0;
  char* base_ = nullptr;
};

// Texts of every length up to `most` made of a repeated piece, cut at any byte, with an ending
// that scans look at twice (a line feed, a slash, a backslash, a lead byte cut short, a
// multi-byte character).
std::vector<std::string> texts(size_t most) {
  static const std::string_view kPieces[] = {
      "a",
      "ab \xC3\xA9 ",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "{\"k\": \"v\\n\", \"n\": [1, 2]} ",
      "line  \n",
      "x/a_b\t\r\n",
      "\xF0\x9F\x98\x80\xCE\x87\xC2\xA0",
  };
  static const std::string_view kEndings[] = {"", "\n", "/", "\\", "\xC3", "\xE2\x80", "\xC2\xA0", "\xF0\x9F\x98\x80", " "};
  std::vector<std::string> out;
  for (std::string_view piece : kPieces) {
    std::string full;
    while (full.size() < most) full += piece;
    for (std::string_view ending : kEndings) {
      for (size_t n = 0; n + ending.size() <= most; ++n) out.push_back(full.substr(0, n) + std::string(ending));
    }
  }
  return out;
}

template <class Scan>
void at_both_edges(Scan scan) {
  GuardedPages pages;
  vz::test::with_both_scans([&] {
    for (const std::string& text : texts(160)) {
      SCOPED_TRACE(::testing::PrintToString(text));
      scan(pages.at_end(text));
      scan(pages.at_start(text));
    }
  });
}

TEST(ScanBounds, Utf8Validation) {
  at_both_edges([](std::string_view t) {
    EXPECT_EQ(vz::is_valid_utf8(t), vz::utf8::is_valid(std::string(t)));
    (void)vz::utf8::skip_ascii(reinterpret_cast<const unsigned char*>(t.data()), 0, t.size());
    (void)vz::lossy_each_byte(t);
  });
}

TEST(ScanBounds, TextNormaliser) {
  at_both_edges([](std::string_view t) {
    (void)vz::pipeline::decode_all_escapes(t);
    (void)vz::pipeline::trim_white_space(t);
    (void)vz::pipeline::normalizes_to_itself(t);
    if (vz::utf8::is_valid(std::string(t))) {
      (void)vz::pipeline::normalize_text_block(t);
      (void)vz::pipeline::normalizes_to_trimmed(t);
    }
  });
}

TEST(ScanBounds, ContentTyperTextShortcut) {
  at_both_edges([](std::string_view t) {
    if (vz::utf8::is_valid(std::string(t))) (void)vz::content_typer::normalized_by_trimming(t);
  });
}

TEST(ScanBounds, ContentTyperShortcutPastTheRepairLimit) {
  // Non-ASCII text takes the shortcut only past the repair limit: every length just above it.
  const std::string head(vz::pipeline::kTextRepairLimit + 1, 'a');
  GuardedPages pages(head.size() + 128);
  vz::test::with_both_scans([&] {
    for (std::string_view tail : {"", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\n"}) {
      for (size_t extra = 0; extra < 66 && head.size() + extra + tail.size() <= pages.capacity(); ++extra) {
        const std::string text = head + std::string(extra, 'b') + std::string(tail);
        SCOPED_TRACE(extra);
        (void)vz::content_typer::normalized_by_trimming(pages.at_end(text));
        (void)vz::content_typer::normalized_by_trimming(pages.at_start(text));
      }
    }
  });
}

TEST(ScanBounds, JsonProcessorAndStructuredReaders) {
  at_both_edges([](std::string_view t) {
    vz::pipeline::JsonProcessor processor(1 << 20, 8);
    std::vector<vz::pipeline::JsonProcessor::Stored> stored;
    (void)processor.process_block(t, stored);
    (void)processor.finish();
    for (std::string_view mime : {"application/json", "text/yaml", "application/xml", "application/toml", ""}) {
      (void)vz::content_typer::parse_structured_text(t, mime, 8, 3);
    }
    (void)vz::content_typer::looks_like_base64(t);
    (void)vz::content_typer::sniff_compression_magic(t);
  });
}

TEST(ScanBounds, Chunker) {
  at_both_edges([](std::string_view t) {
    if (t.empty()) return;
    std::vector<vz::pipeline::ChunkMap::Entry> out;
    vz::pipeline::ae_chunks_of(t, 16, 8, out);
  });
}

}  // namespace
