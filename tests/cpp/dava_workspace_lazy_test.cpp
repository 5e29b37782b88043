// The workspace initialised by its first registration, without init_workspace (its own process:
// the workspace is made once per process).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dava/workspace.h"
#include "config_log_capture.h"
#include "dava_test_util.h"

namespace fs = std::filesystem;
using namespace vz::dava;

TEST(LazyWorkspace, FailureIsAFaultAndALaterUseRetries) {
  dava_test::TempDir dir;
  vz::config::testing::LogCapture sink;
  dava_test::write_file(dir.path() / "blocker", "x");
  dava_test::write_file(dir.path() / "f-2-2.rbixb", "dava");
  const std::string file = (dir.path() / "f-2-2.rbixb").string();

  ::setenv("VYR_LOCAL_DATA_DIR", (dir.path() / "blocker").string().c_str(), 1);
  try {
    (void)register_and_push_dava(file);
    FAIL() << "expected a fault";
  } catch (const WorkspaceInitFault& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to initialize DAVA workspace: IO error: ")) << e.what();
  }

  // Temporary files a killed writer left for the staging directory and for the directory of the
  // file pushed go with the first use; one of this process stays, and so do the finished files.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = ".tmp/.f-1-1.rbixb." + std::to_string(child) + ".0.tmp";
  const std::string own = ".tmp/.f-1-1.rbixb." + std::to_string(::getpid()) + ".9.tmp";
  fs::create_directories(dir.path() / "data/intersector/staging/.tmp");
  fs::create_directories(dir.path() / ".tmp");
  dava_test::write_file(dir.path() / "data/intersector/staging" / dead, "part");
  dava_test::write_file(dir.path() / "data/intersector/staging/e-5-5.rbixb", "built");
  dava_test::write_file(dir.path() / dead, "part");
  dava_test::write_file(dir.path() / own, "part");

  ::setenv("VYR_LOCAL_DATA_DIR", (dir.path() / "data").string().c_str(), 1);
  sink.clear();
  auto pushed = register_and_push_dava(file);
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(dava_test::read_file(dir.path() / "data/intersector/staging/f-2-2.rbixb"), "dava");
  EXPECT_FALSE(fs::exists(dir.path() / "data/intersector/staging" / dead));
  EXPECT_FALSE(fs::exists(dir.path() / dead));
  EXPECT_TRUE(fs::exists(dir.path() / own));
  EXPECT_EQ(dava_test::read_file(dir.path() / "data/intersector/staging/e-5-5.rbixb"), "built");
  EXPECT_EQ(dava_test::read_file(dir.path() / "f-2-2.rbixb"), "dava");
  auto records = sink.records();

  // A file of another directory has that directory swept too, also after files of the first.
  for (const char* sub : {"second", "second/third"}) {
    fs::create_directories(dir.path() / sub / ".tmp");
    dava_test::write_file(dir.path() / sub / dead, "part");
    dava_test::write_file(dir.path() / sub / "g-3-3.rbixb", "dava");
    ASSERT_TRUE(register_and_push_dava((dir.path() / sub / "g-3-3.rbixb").string()));
    EXPECT_FALSE(fs::exists(dir.path() / sub / dead)) << sub;
    fs::remove(dir.path() / "data/intersector/staging/g-3-3.rbixb");
    ASSERT_TRUE(register_and_push_dava(file));
  }

  // The staging directory removed: a push fails as an I/O error; made anew: pushes land in the
  // new directory, the first and those after it.
  const fs::path staging = dir.path() / "data/intersector/staging";
  fs::remove_all(staging);
  auto gone = register_and_push_dava(file);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().display().starts_with("IO error: ")) << gone.error().display();
  fs::create_directories(staging);
  for (const char* name : {"f-2-2.rbixb", "h-4-4.rbixb"}) {
    dava_test::write_file(dir.path() / name, name);
    ASSERT_TRUE(register_and_push_dava((dir.path() / name).string())) << name;
    EXPECT_EQ(dava_test::read_file(staging / name), name);
  }
  ::unsetenv("VYR_LOCAL_DATA_DIR");

  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().level, vz::log::Level::Warn);
  EXPECT_TRUE(records.front().message.starts_with("Workspace accessed before init_workspace() was called."));
  // It names the call a user makes.
  EXPECT_TRUE(records.front().message.ends_with(" Ensure vevorav_eduzid.configure() is called first."))
      << records.front().message;
  bool initialised = false, pushed_line = false;
  for (const auto& r : records) {
    if (r.message.starts_with("Initializing workspace with")) ADD_FAILURE() << "only init_workspace logs this";
    initialised |= r.target == "voroved::dava_workspace" &&
                   r.message == "Workspace initialized: mode=standalone, store=local, base_dir=" +
                                    (dir.path() / "data/intersector").string();
    pushed_line |= r.target == "voroved::dava_workspace::dava_store" &&
                   r.message == "Pushed DAVA file to local store: f-2-2.rbixb";
  }
  EXPECT_TRUE(initialised);
  EXPECT_TRUE(pushed_line);
}
