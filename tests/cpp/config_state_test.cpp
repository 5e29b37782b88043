/*
 * Covers the process-wide configuration store, the OBO gate that reads it, the creation of private
 * directories and the text of CoreError. The stored configuration and the OBO failure flag outlive
 * each test, so a test that depends on them first stores its own values, and the one that expects
 * an empty store has to come before any store. Readers get either an independent copy or a shared
 * pointer to the stored object, and the tests tell the two apart. LogCapture is used where the log
 * output is part of the expected behaviour.
 */
#include "config/global_state.h"

#include "config_log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

using namespace vz::config;
using vz::config::testing::LogCapture;

namespace {

// Runs first in this process (tests run in file order): nothing has been stored yet.
TEST(GlobalState, BeforeAnyConfigurationEveryReaderReportsNotInitialized) {
  auto got = get_global_config();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Global configuration not initialized. Call configure first.");
  EXPECT_FALSE(try_global_config());
  auto field = read_global_config([](const ProcessorConfig& c) { return c.sha256.include_chunk_size; });
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error(), "Global configuration not initialized. Call configure first.");
  // Unlike the readers above, this one has no error to return: it falls back to the default
  // suffixes.
  FilenameSuffixes s = global_filename_suffixes();
  EXPECT_EQ(s.index_b, ".ccqfb");
  EXPECT_EQ(s.index_k, ".ccqfk");
  EXPECT_EQ(s.index_rb, ".rbixb");
  EXPECT_EQ(s.index_rk, ".rbixk");
  EXPECT_EQ(s.hashes, ".cnmr");
  EXPECT_EQ(obo_gate(), OboGate::NotInitialized);
  auto shared = shared_global_config();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "Global configuration not initialized. Call configure first.");
}

TEST(GlobalState, StoredConfigurationIsHandedOutAsIndependentCopies) {
  ProcessorConfig config = assemble_default_config();
  config.global->filename_suffixes.index_rb = ".custom";
  ASSERT_TRUE(set_global_config(config));

  auto first = get_global_config();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, config);
  // Changes a nested section and the unclaimed entries of the copy. If copying shared either of
  // them with the store, the next comparison would fail.
  first->global->token = "mutated";
  first->unclaimed_config["k"] = 1;
  EXPECT_EQ(*get_global_config(), config);
  EXPECT_EQ(try_global_config(), config);
  EXPECT_EQ(global_filename_suffixes().index_rb, ".custom");
  EXPECT_EQ(read_global_config([](const ProcessorConfig& c) { return c.global->filename_suffixes.index_rb; }),
            ".custom");

  // A configuration without a global section gives the default suffixes.
  config.global.reset();
  ASSERT_TRUE(set_global_config(config));
  EXPECT_EQ(global_filename_suffixes(), FilenameSuffixes{});
  EXPECT_FALSE(get_global_config()->global);
}

// A run shares the stored configuration: a later store replaces it for later readers and leaves
// the one a run holds as it was.
TEST(GlobalState, SharedConfigurationOutlivesItsReplacement) {
  ProcessorConfig a = assemble_default_config();
  a.buffer_size = 11;
  ASSERT_TRUE(set_global_config(a));
  auto held = shared_global_config();
  ASSERT_TRUE(held);
  EXPECT_EQ(**held, a);
  EXPECT_EQ(shared_global_config()->get(), held->get());  // the same object, not a copy

  ProcessorConfig b = a;
  b.buffer_size = 22;
  ASSERT_TRUE(set_global_config(b));
  // The holder still sees 11 after the store moved on to 22, so a store must swap in a new object
  // and not assign into the old one.
  EXPECT_EQ((*held)->buffer_size, 11u);
  EXPECT_EQ(**held, a);
  EXPECT_EQ((*shared_global_config())->buffer_size, 22u);
  EXPECT_EQ(get_global_config()->buffer_size, 22u);
}

TEST(GlobalState, ReadersSeeWholeConfigurationsWhileWritersReplaceThem) {
  ProcessorConfig a = assemble_default_config();
  ProcessorConfig b = a;
  // Within each configuration both fields hold the same number, 1 in a and 2 in b. A reader that
  // catches a half-finished store would see 1 next to 2, which counts as torn.
  a.buffer_size = 1;
  a.chunker.ae_window = 1;
  b.buffer_size = 2;
  b.chunker.ae_window = 2;
  // Stored before the thread starts, so that the first read already finds one of the two.
  ASSERT_TRUE(set_global_config(a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) set_global_config(i % 2 ? a : b);
    // Set after the last store, so the reading loop lasts as long as the writer is working.
    stop = true;
  });
  while (!stop) {
    auto c = get_global_config();
    if (c && c->buffer_size != c->chunker.ae_window) ++torn;
  }
  // The thread uses a, b and stop by reference, so it has to finish before they go out of scope.
  writer.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(GlobalState, OboGateFollowsTheSwitchAndTheFailureFlag) {
  ProcessorConfig config = assemble_default_config();
  config.obo.enable_obo = false;
  ASSERT_TRUE(set_global_config(config));
  {
    // Created after the store, so that the single expected record can only come from obo_gate.
    LogCapture capture;
    EXPECT_EQ(obo_gate(), OboGate::Disabled);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "voroved::obo_processor");
    EXPECT_EQ(records[0].message, "get_global_obo_processor: OBO is disabled in configuration, returning None");
  }
  config.obo.enable_obo.reset();  // absent counts as off
  ASSERT_TRUE(set_global_config(config));
  EXPECT_EQ(obo_gate(), OboGate::Disabled);

  config.obo.enable_obo = true;
  ASSERT_TRUE(set_global_config(config));
  EXPECT_EQ(obo_gate(), OboGate::Open);
  // The failure flag is kept apart from the configuration: it closes the gate although enable_obo
  // is still true.
  set_obo_init_failed(true);
  {
    LogCapture capture;
    EXPECT_TRUE(obo_init_failed());
    EXPECT_EQ(obo_gate(), OboGate::Failed);
    // A failed initialization closes the gate without logging, unlike the disabled case.
    EXPECT_TRUE(capture.records().empty());
  }
  // The flag is global to the process and would otherwise carry over into later tests.
  set_obo_init_failed(false);
  EXPECT_EQ(obo_gate(), OboGate::Open);
}

class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vz_config_test_XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a directory
    // with mode 040700 gives 0700.
    return st.st_mode & 07777;
  }
  std::filesystem::path root_;
};

TEST_F(PrivateDir, CreatesParentsAndRestrictsTheDirectory) {
  auto dir = root_ / "a" / "b";
  ensure_private_dir(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);

  auto existing = root_ / "open";
  // The mode of a new directory depends on the umask, so the chmod below sets a known open mode
  // for ensure_private_dir to tighten.
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  LogCapture capture;
  ensure_private_dir(existing);
  EXPECT_EQ(mode_of(existing), 0700u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PrivateDir, FileInTheWayIsLoggedAndStillRestricted) {
  auto file = root_ / "file";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0644);
  LogCapture capture;
  ensure_private_dir(file);
  auto warns = capture.messages_at(vz::log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "Failed to create " + file.string() + ": File exists (os error 17)");
  // The failed creation does not end the call: the mode is still applied to whatever is at the
  // path, here taking the file from 0644 to 0700.
  EXPECT_EQ(mode_of(file), 0700u);

  // Drops the first warning, so that the size check below counts only the second call.
  capture.clear();
  // A path below a regular file cannot be created, so this call fails with another system error
  // and leaves nothing behind.
  auto below = file / "sub";
  ensure_private_dir(below);
  warns = capture.messages_at(vz::log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "Failed to create " + below.string() + ": Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(below));
}

TEST(CoreErrorText, EveryVariantHasItsPrefix) {
  // The payload is appended as given, quotes and parentheses included; display() adds only the
  // prefix.
  EXPECT_EQ(CoreError::api("Other(\"boom\")").display(), "API error: Other(\"boom\")");
  EXPECT_EQ(CoreError::configuration("Expected a JSON object").display(), "Configuration error: Expected a JSON object");
  EXPECT_EQ(CoreError::obo_initialization("x").display(), "OBO initialization error: x");
  EXPECT_EQ(CoreError::runtime("x").display(), "Runtime error: x");
  EXPECT_EQ(CoreError::serialization("x").display(), "Serialization error: x");
}

}  // namespace
