/*
 * Checks how the workspace is set up and used: its paths and mode are read from the environment,
 * its directories are created, and a LocalDavaStore copies index files into the staging directory.
 * A JSON manifest ties the store's calls together, since mark_built writes it and count_unbuilt
 * and pull_unbuilt leave out the files it lists. Environment variables belong to the whole
 * process, so the tests set them through EnvVar, which puts the former value back. The last test
 * goes through the process-wide workspace instead of a store of its own.
 */
#include "dava/workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <tuple>

#include "config_log_capture.h"
#include "dava_test_util.h"

namespace fs = std::filesystem;
using namespace vz::dava;
using dava_test::dir_names;
using dava_test::read_file;
using dava_test::TempDir;
using dava_test::write_file;

namespace {

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class EnvVar {
 public:
  // The old value is copied into a string first, because setenv may invalidate the pointer getenv
  // returned.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Guards for the same variable may be nested: they are destroyed in reverse order, so each
  // restores what it found.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // An empty optional means the variable was not set, which differs from being set to an empty
  // string.
  std::optional<std::string> old_;
};

LocalDavaStore store_in(const TempDir& dir) {
  fs::create_directories(dir.path() / "staging");
  return LocalDavaStore(dir.path() / "staging", dir.path() / "staging" / ".build_manifest.json");
}

}  // namespace

// The data directory is taken from VYR_LOCAL_DATA_DIR, then from the argument, then from
// /var/mvp/data if it exists, then from HOME, and last from the current directory.
TEST(WorkspaceConfigFromEnv, DataDirectoryResolution) {
  EnvVar mode("VYR_DEPLOYMENT_MODE", std::nullopt);
  {
    EnvVar data("VYR_LOCAL_DATA_DIR", "/d");
    const auto c = workspace_config_from_env("/c");
    EXPECT_EQ(c.base_dir, "/d/intersector");
    EXPECT_EQ(c.builds_dir, "/d/intersector/builds");
    EXPECT_EQ(c.current_link, "/d/intersector/current");
    EXPECT_EQ(c.workspace_dir, "/d/intersector/workspace");
    EXPECT_EQ(c.staging_dir, "/d/intersector/staging");
    EXPECT_TRUE(c.standalone);
  }
  {
    // Set but empty still counts as set: the argument is ignored and the path becomes relative.
    EnvVar data("VYR_LOCAL_DATA_DIR", "");
    EXPECT_EQ(workspace_config_from_env("/c").base_dir, "intersector");
  }
  EnvVar data("VYR_LOCAL_DATA_DIR", std::nullopt);
  EXPECT_EQ(workspace_config_from_env("/c").base_dir, "/c/intersector");
  const fs::path fallback = fs::exists("/var/mvp/data") ? fs::path("/var/mvp/data/intersector")
                                                        : fs::path("/h/.voroved/data/intersector");
  {
    EnvVar home("HOME", "/h");
    // Unlike the variable, an empty argument counts as not given.
    EXPECT_EQ(workspace_config_from_env("").base_dir, fallback);
    EXPECT_EQ(workspace_config_from_env(std::nullopt).base_dir, fallback);
  }
  // Where /var/mvp/data exists it takes precedence over the home directory, so this last fallback
  // cannot be reached there.
  if (!fs::exists("/var/mvp/data")) {
    EnvVar home("HOME", std::nullopt);
    EXPECT_EQ(workspace_config_from_env(std::nullopt).base_dir, "./.voroved/data/intersector");
  }
}

TEST(WorkspaceConfigFromEnv, DeploymentMode) {
  EnvVar data("VYR_LOCAL_DATA_DIR", "/d");
  // Case does not matter in "distributed"; an unset, empty or unknown value such as "cluster"
  // gives standalone.
  const struct {
    std::optional<std::string> value;
    bool standalone;
  } cases[] = {{std::nullopt, true}, {"DISTRIBUTED", false}, {"distributed", false}, {"cluster", true}, {"", true}};
  for (const auto& c : cases) {
    EnvVar mode("VYR_DEPLOYMENT_MODE", c.value);
    EXPECT_EQ(workspace_config_from_env(std::nullopt).standalone, c.standalone) << c.value.value_or("<unset>");
  }
}

TEST(WorkspaceDirectories, CreatesEverythingButCurrent) {
  TempDir dir;
  EnvVar data("VYR_LOCAL_DATA_DIR", (dir.path() / "data").string());
  EnvVar mode("VYR_DEPLOYMENT_MODE", "Distributed");
  auto ws = init_directories(workspace_config_from_env(std::nullopt));
  ASSERT_TRUE(ws) << ws.error().display();
  // The configuration holds a path for current, but initialisation does not create it, so the
  // exact listing has three names.
  EXPECT_EQ(dir_names(dir.path() / "data" / "intersector"), (std::vector<std::string>{"builds", "staging", "workspace"}));
  EXPECT_EQ(ws->mode, WorkspaceMode::Distributed);
  EXPECT_STREQ(ws->store->backend_name(), "local");
  EXPECT_EQ(ws->store->manifest(), dir.path() / "data/intersector/staging/.build_manifest.json");

  // A directory cannot be created beneath a regular file, so initialisation fails with an I/O
  // error.
  write_file(dir.path() / "blocker", "x");
  EnvVar blocked("VYR_LOCAL_DATA_DIR", (dir.path() / "blocker").string());
  auto failed = init_directories(workspace_config_from_env(std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("IO error: ")) << failed.error().display();
}

TEST(WorkspaceDirectories, LogsEachStepUnderItsTarget) {
  TempDir dir;
  const std::string b = (dir.path() / "data" / "intersector").string();
  EnvVar data("VYR_LOCAL_DATA_DIR", (dir.path() / "data").string());
  EnvVar mode("VYR_DEPLOYMENT_MODE", std::nullopt);
  // Has to exist before the configuration is read, since the records wanted start with those about
  // the configuration.
  vz::config::testing::LogCapture sink;
  ASSERT_TRUE(init_directories(workspace_config_from_env(std::nullopt)));

  using vz::log::Level;
  const std::string dirs = "voroved::dava_workspace::directory_manager", ws = "voroved::dava_workspace::workspace";
  const std::vector<std::tuple<Level, std::string, std::string>> want = {
      {Level::Debug, dirs,
       "Configuration created: base_dir=" + b + ", builds_dir=" + b + "/builds, current_link=" + b +
           "/current, workspace_dir=" + b + "/workspace"},
      {Level::Debug, ws, "Workspace config from env: base_dir=" + b + ", staging_dir=" + b + "/staging, standalone=true"},
      {Level::Debug, dirs, "Initializing directory structure"},
      {Level::Info, dirs, "Created base directory: " + b},
      {Level::Info, dirs, "Created builds directory: " + b + "/builds"},
      {Level::Info, dirs, "Created workspace directory: " + b + "/workspace"},
      {Level::Debug, dirs, "Directory initialization complete: base_dir=true, builds_dir=true, workspace_dir=true"},
      {Level::Debug, ws, "Initializing workspace directories"},
      {Level::Info, ws, "Created staging directory: " + b + "/staging"},
      {Level::Debug, ws, "Workspace initialization complete"},
      {Level::Debug, "voroved::dava_workspace::dava_store",
       "Created LocalDavaStore: staging_dir=" + b + "/staging, manifest=" + b + "/staging/.build_manifest.json"},
      {Level::Info, "voroved::dava_workspace", "Workspace initialized: mode=standalone, store=local, base_dir=" + b},
  };
  std::vector<std::tuple<Level, std::string, std::string>> got;
  for (const auto& r : sink.records()) got.emplace_back(r.level, r.target, r.message);
  EXPECT_EQ(got, want);
}

TEST(LocalStore, PushCopiesIntoStaging) {
  TempDir dir;
  auto store = store_in(dir);
  write_file(dir.path() / "abc-1-1.rbixb", "content");

  auto name = store.push((dir.path() / "abc-1-1.rbixb").string());
  ASSERT_TRUE(name) << name.error().display();
  EXPECT_EQ(*name, "abc-1-1.rbixb");
  EXPECT_EQ(read_file(dir.path() / "staging" / "abc-1-1.rbixb"), "content");

  // The file written again replaces its staged copy, whether or not its bytes changed.
  for (const char* content : {"content", "CONTENT", "content"}) {
    write_file(dir.path() / "abc-1-1.rbixb", content);
    ASSERT_TRUE(store.push((dir.path() / "abc-1-1.rbixb").string()));
    EXPECT_EQ(read_file(dir.path() / "staging" / "abc-1-1.rbixb"), content);
  }

  // Pushing the staged file itself copies nothing and still names it.
  auto again = store.push((dir.path() / "staging" / "abc-1-1.rbixb").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "abc-1-1.rbixb");
  // names_left hides .tmp when it is empty, so a temporary file left behind would show up as an
  // extra name.
  EXPECT_EQ(dava_test::names_left(dir.path() / "staging"), std::vector<std::string>{"abc-1-1.rbixb"});

  auto missing = store.push((dir.path() / "nope.rbixb").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Invalid input: DAVA file not found: " + (dir.path() / "nope.rbixb").string());
  // The root path has no last component to name the staged file, which gives an error of its own.
  auto no_name = store.push("/");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().display(), "Invalid input: Invalid DAVA file path: /");
}

TEST(LocalStore, ManifestTracksBuiltFiles) {
  TempDir dir;
  auto store = store_in(dir);
  // Of the six names, a.rbixb and b.rbixb count as index files; a leading dot or another ending
  // rules the rest out.
  for (const char* name : {"a.rbixb", "b.rbixb", ".hidden.rbixb", "c.dava", "d.rbixb.bak", ".rbixb"}) {
    write_file(dir.path() / "staging" / name, name);
  }
  auto count = store.count_unbuilt();
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 2u);
  // Counting without a manifest takes both files as unbuilt and does not create one.
  EXPECT_FALSE(fs::exists(store.manifest()));

  ASSERT_TRUE(store.mark_built({"a.rbixb"}, 7));
  ASSERT_TRUE(store.mark_built({"b.rbixb", "x.rbixb"}, 12));
  // Marking build 12 again replaces its list, so x.rbixb drops out there but stays in built_files;
  // b.rbixb is not listed twice.
  ASSERT_TRUE(store.mark_built({"b.rbixb"}, 12));
  EXPECT_EQ(*store.count_unbuilt(), 0u);
  // Builds are sorted by number, not as text, or "12" would come before "7".
  EXPECT_EQ(read_file(store.manifest()),
            "{\n"
            "  \"built_files\": [\n"
            "    \"a.rbixb\",\n"
            "    \"b.rbixb\",\n"
            "    \"x.rbixb\"\n"
            "  ],\n"
            "  \"builds\": {\n"
            "    \"7\": [\n"
            "      \"a.rbixb\"\n"
            "    ],\n"
            "    \"12\": [\n"
            "      \"b.rbixb\"\n"
            "    ]\n"
            "  }\n"
            "}");
  auto loaded = load_build_manifest(store.manifest());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->builds.at(12), std::vector<std::string>{"b.rbixb"});
}

TEST(LocalStore, EmptyManifestForm) {
  auto text = serialize_build_manifest(BuildManifest{{}, {{3, {}}}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"built_files\": [],\n  \"builds\": {\n    \"3\": []\n  }\n}");
  EXPECT_EQ(*serialize_build_manifest({}), "{\n  \"built_files\": [],\n  \"builds\": {}\n}");
}

TEST(LocalStore, PullUnbuiltCopiesTheUnbuiltFiles) {
  TempDir dir;
  auto store = store_in(dir);
  fs::create_directories(dir.path() / "target");
  write_file(dir.path() / "staging" / "a.rbixb", "A");
  write_file(dir.path() / "staging" / "b.rbixb", "B");
  // With a.rbixb marked as built, the pull copies b.rbixb alone and returns its full path in the
  // target directory.
  ASSERT_TRUE(store.mark_built({"a.rbixb"}, 1));
  auto pulled = store.pull_unbuilt((dir.path() / "target").string());
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(*pulled, std::vector<std::string>{(dir.path() / "target" / "b.rbixb").string()});
  EXPECT_EQ(dava_test::names_left(dir.path() / "target"), std::vector<std::string>{"b.rbixb"});
  EXPECT_EQ(read_file(dir.path() / "target" / "b.rbixb"), "B");
}

TEST(LocalStore, ManifestParsing) {
  TempDir dir;
  auto store = store_in(dir);
  // Accepted: fields in either order, an unknown extra field, an array holding the two fields in
  // order, and trailing spaces. Refused: a missing or repeated field, a build id that is not a
  // number, a wrong element type and a short array.
  const struct {
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {R"({"built_files": ["a"], "builds": {"1": ["a"]}, "other": [{"x": 1}]})", nullptr},
      {R"([["a"], {"1": ["a"]}])", nullptr},
      {R"({"builds": {"1": ["a"]}, "built_files": ["a"]}   )", nullptr},
      {R"({"built_files": ["a"], "builds": {"x1": ["a"]}})",
       "Invalid data format: Failed to parse build manifest: invalid build id \"x1\", expected a decimal u64"},
      {R"({"built_files": ["a"]})", "Invalid data format: Failed to parse build manifest: missing field `builds`"},
      {R"({"built_files": [], "builds": {}, "built_files": []})",
       "Invalid data format: Failed to parse build manifest: duplicate field `built_files`"},
      {R"({"built_files": [1], "builds": {}})",
       "Invalid data format: Failed to parse build manifest: invalid type: integer `1`, expected a string"},
      {R"([["a"]])",
       "Invalid data format: Failed to parse build manifest: invalid length 1, expected struct BuildManifest with 2 elements"},
  };
  for (const auto& c : cases) {
    write_file(store.manifest(), c.text);
    auto m = load_build_manifest(store.manifest());
    if (c.error == nullptr) {
      ASSERT_TRUE(m) << c.text << ": " << m.error().display();
      EXPECT_EQ(*m, (BuildManifest{{"a"}, {{1, {"a"}}}})) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().display(), c.error);
    }
  }
  // Text after the closing brace and 200 unclosed brackets both have to come back as parse errors;
  // just the start of the message is checked.
  for (const std::string& bad : {std::string(R"({"built_files": [], "builds": {}} x)"), std::string(200, '[')}) {
    write_file(store.manifest(), bad);
    auto m = load_build_manifest(store.manifest());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().display().starts_with("Invalid data format: Failed to parse build manifest: "));
    // A manifest that cannot be read stops mark_built and stays as it was.
    auto marked = store.mark_built({"z.rbixb"}, 1);
    ASSERT_FALSE(marked);
    EXPECT_EQ(read_file(store.manifest()), bad);
    // False here means an error, not a count of zero.
    EXPECT_FALSE(store.count_unbuilt());
  }
}

TEST(LocalStore, ManifestThatCannotBeReadIsAnIoError) {
  TempDir dir;
  auto store = store_in(dir);
  // A missing manifest counts as empty, but one that exists and cannot be read is an error, so
  // built files are not taken for unbuilt ones.
  fs::create_directories(store.manifest());  // there, but not a readable file
  const std::string want = "IO error: Is a directory (os error 21)";
  auto m = load_build_manifest(store.manifest());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), want);
  auto count = store.count_unbuilt();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().display(), want);
}

// The first call fixes the workspace for the rest of the process, and its directory goes when this
// test ends, so a test run after this one could not push through register_and_push_dava.
TEST(ProcessWorkspace, FirstInitialisationStays) {
  TempDir dir;
  // With the variable set, the argument would be ignored and both calls would name the same
  // directory.
  EnvVar data("VYR_LOCAL_DATA_DIR", std::nullopt);
  init_workspace((dir.path() / "first").string());
  init_workspace((dir.path() / "second").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "first" / "intersector" / "staging"));
  EXPECT_FALSE(fs::exists(dir.path() / "second"));

  write_file(dir.path() / "f-1-1.rbixb", "dava");
  auto pushed = register_and_push_dava((dir.path() / "f-1-1.rbixb").string());
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(read_file(dir.path() / "first" / "intersector" / "staging" / "f-1-1.rbixb"), "dava");

  auto missing = register_and_push_dava((dir.path() / "gone.rbixb").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Invalid input: DAVA file not found: " + (dir.path() / "gone.rbixb").string());
}
