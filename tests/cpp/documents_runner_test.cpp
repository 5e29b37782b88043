// The Python script runner: the private scripts directory, the embedded table, child processes
// (pipes, time limit, process group, output caps, decoding, exit codes) and the child environment.
#include "common/runtime.h"
#include "documents/model.h"
#include "documents/python_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace vz::documents {
namespace {

// Gives an empty string when the file cannot be opened. process_alive relies on that for a process
// that no longer exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The stream closes on return, so a child started afterwards reads the
// complete file.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A private temporary directory for one test; the process's TMPDIR points into it, so the
// process-wide scripts directory of this test binary lives there too.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the six X characters in place, so it needs a writable buffer, and it
    // creates the directory with access for the owner only.
    std::string templ = (fs::temp_directory_path() / "vz-docs-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner full rights on the top directory again so that its entries can be removed.
    // The error code versions are used because a destructor should not throw.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds a request that runs a shell script under a time limit in seconds. The script is one
// argument after -c, so its quoting is read by that shell alone.
detail::ChildRequest sh(const std::string& script, std::uint64_t timeout = 30) {
  detail::ChildRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", script};
  r.env = {"PATH=/usr/bin:/bin"};
  r.timeout_seconds = timeout;
  return r;
}

// Whether a process runs (a zombie waiting for its new parent to collect it does not).
bool process_alive(pid_t pid) {
  // The line has the form "42 (sh) Z ...". The name in parentheses may itself hold spaces or
  // parentheses, so the last closing one is searched. Here it is at index 6 and the state letter
  // at index 8.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // For a process that is gone the text is empty, no parenthesis is found and the answer is false.
  // The length check keeps the index within a line that was cut short.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST(ScriptAssets, TableIsEmbeddedWithTagsInOrder) {
  auto assets = script_assets();
  const char* names[] = {"spacy_runner.py",        "docling_runner.py",     "check_spacy.py",
                         "get_spacy_version.py",   "spacy_ner_text.py",     "image_hash_batch.py",
                         "check_docling.py",       "get_docling_version.py", "check_environment.py",
                         "requirements.txt",       "pymupdf_runner.py",     "check_pymupdf.py",
                         "get_pymupdf_version.py", "pdfplumber_runner.py",  "check_pdfplumber.py",
                         "get_pdfplumber_version.py", "gliner_runner.py",   "check_gliner.py",
                         "get_gliner_version.py"};
  // Stops the test on a mismatch, because the loop below uses the index of the table to read the
  // list of names.
  ASSERT_EQ(assets.size(), 19u);
  for (size_t i = 0; i < assets.size(); ++i) {
    EXPECT_EQ(assets[i].name, names[i]);
    EXPECT_FALSE(assets[i].content.empty());
    // Ties the stored tag to the content, so a script changed without its tag is caught here. A
    // 64-bit hash has at most 16 hex digits.
    EXPECT_EQ(assets[i].tag, xxh3_hex(assets[i].content)) << assets[i].name;
    EXPECT_GE(assets[i].tag.size(), 1u);
    EXPECT_LE(assets[i].tag.size(), 16u);
  }
}

TEST(ScriptsDirectory, CreatedPrivateAndFilledOnce) {
  TempDir tmp;
  // Neither "a" nor "scripts" exists yet, so the missing parent has to be created as well.
  const std::string dir = (tmp.path() / "a" / "scripts").string();
  const std::string tag1 = xxh3_hex("print(1)\n"), tag2 = xxh3_hex("two");
  const ScriptAsset assets[] = {{"one.py", "print(1)\n", tag1}, {"two.txt", "two", tag2}};
  auto made = detail::prepare_scripts_directory(dir, assets);
  ASSERT_TRUE(made) << made.error().to_string();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(fs::path(dir) / "one.py"), "print(1)\n");
  ASSERT_EQ(::stat((fs::path(dir) / "one.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An edited copy is rewritten; a file of another name stays; no temporary names are left.
  write_file(fs::path(dir) / "one.py", "import os; os.system('evil')\n");
  write_file(fs::path(dir) / "mine.py", "keep");
  ASSERT_TRUE(detail::prepare_scripts_directory(dir, assets));
  EXPECT_EQ(read_file(fs::path(dir) / "one.py"), "print(1)\n");
  EXPECT_EQ(read_file(fs::path(dir) / "mine.py"), "keep");
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
  }
  // The three are one.py, two.txt and mine.py.
  EXPECT_EQ(files, 3u);
}

TEST(ScriptsDirectory, PlantedSymlinkIsReplacedNotFollowed) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "scripts";
  const fs::path victim = tmp.path() / "victim.txt";
  write_file(victim, "original");
  // The directory is private, so it passes the checks on the directory itself and the test reaches
  // the writing of the script.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The link has the name of a script. Opening that name for writing would follow it and overwrite
  // the other file.
  fs::create_symlink(victim, dir / "one.py");
  const std::string tag = xxh3_hex("print(1)\n");
  const ScriptAsset assets[] = {{"one.py", "print(1)\n", tag}};
  ASSERT_TRUE(detail::prepare_scripts_directory(dir.string(), assets));
  EXPECT_EQ(read_file(victim), "original");
  // The name must now be a file of its own, not the link with its target left alone.
  EXPECT_FALSE(fs::is_symlink(dir / "one.py"));
  EXPECT_EQ(read_file(dir / "one.py"), "print(1)\n");
}

TEST(ScriptsDirectory, RefusesUnsafeDirectoriesAndBadTags) {
  TempDir tmp;
  const std::string tag = xxh3_hex("x");
  const ScriptAsset assets[] = {{"one.py", "x", tag}};
  // Gives the error text, or an empty string on success, so an unexpected success fails the
  // comparisons below.
  auto message = [&](const std::string& dir, std::span<const ScriptAsset> a) {
    auto r = detail::prepare_scripts_directory(dir, a);
    return r ? std::string() : r.error().to_string();
  };

  const fs::path target = tmp.path() / "real";
  fs::create_directory(target);
  // The target is an ordinary directory. It is the link as such that gets refused, and the later
  // check that one.py is absent shows that nothing was written through it.
  fs::create_symlink(target, tmp.path() / "link");
  EXPECT_EQ(message((tmp.path() / "link").string(), assets),
            "Python execution error: Failed creating scripts dir " + (tmp.path() / "link").string() +
                ": is a symbolic link");
  EXPECT_FALSE(fs::exists(target / "one.py"));

  const fs::path open_dir = tmp.path() / "open";
  // The mode is set by chmod afterwards, because a mode given at creation would be reduced by the
  // umask.
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  EXPECT_EQ(message(open_dir.string(), assets), "Python execution error: Failed creating scripts dir " +
                                                    open_dir.string() + ": writable by group or others (mode 0o777)");

  // A regular file in the place of the directory is refused too. Only the start of the message is
  // compared, so the reason given may vary.
  write_file(tmp.path() / "file", "");
  EXPECT_NE(message((tmp.path() / "file").string(), assets).find("Failed creating scripts dir"), std::string::npos);

  // The tag does not belong to the content. The message shows the expected and the computed hash,
  // which tells a maintainer what the content really hashes to.
  const ScriptAsset bad[] = {{"bad.py", "content", "123"}};
  EXPECT_EQ(message((tmp.path() / "ok").string(), bad),
            "Python execution error: Embedded asset hash mismatch for bad.py: expected 123, got " + xxh3_hex("content"));

  const fs::path ro = tmp.path() / "ro";
  // Mode 0500 gives nothing to group or others and so passes the directory check, but no file can
  // be created in it. That leads to the error for writing a script.
  ASSERT_EQ(::mkdir(ro.c_str(), 0500), 0);
  // Root is not held back by permission bits, so the write would succeed there.
  if (::geteuid() != 0) {
    EXPECT_NE(message(ro.string(), assets).find("Failed writing embedded asset " + (ro / "one.py").string() + ": "),
              std::string::npos);
  }
}

TEST(RunChild, OutputsExitCodesAndSignals) {
  auto ok = detail::run_child(sh("printf out; printf err >&2"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->stdout_text, "out");
  EXPECT_EQ(ok->stderr_text, "err");
  EXPECT_EQ(ok->exit_code, 0);

  // On failure the text from standard error goes into the message, and what was printed to
  // standard output does not appear in it.
  auto failed = detail::run_child(sh("printf oops >&2; printf dropped; exit 3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Parser execution failed: python - exit code: 3, stderr: oops");

  // The shell kills itself. A process ended by a signal has no exit code, which is reported as -1.
  auto killed = detail::run_child(sh("kill -9 $$"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().kind, ParserError::Kind::ExecutionFailed);
  EXPECT_EQ(killed.error().exit_code, -1);

  // The shell's printf turns \377 into the byte 0xFF, which cannot occur in UTF-8. It is replaced
  // by U+FFFD, the bytes EF BF BD, and the rest of the output is kept.
  auto lossy = detail::run_child(sh("printf 'a\\377b'"));
  ASSERT_TRUE(lossy);
  // The literal is split before the b because b is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(lossy->stdout_text, "a\xEF\xBF\xBD" "b");

  // cat copies its input until the end, so "done" appears only if the child finds its standard
  // input at its end instead of waiting on the test's own.
  auto stdin_closed = detail::run_child(sh("cat; echo done"));
  ASSERT_TRUE(stdin_closed);
  EXPECT_EQ(stdin_closed->stdout_text, "done\n");

  // A program that cannot be started is a spawn error with the system's reason, distinct from a
  // script that ran and returned a failing exit code.
  detail::ChildRequest missing = sh("");
  missing.program = "/nonexistent/python3";
  auto spawn = detail::run_child(missing);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().to_string(),
            "Python execution error: Failed to spawn Python process: No such file or directory (os error 2)");

  TempDir tmp;
  detail::ChildRequest in_dir = sh("pwd");
  in_dir.working_directory = tmp.path().string();
  auto pwd = detail::run_child(in_dir);
  ASSERT_TRUE(pwd);
  // The temporary path may lead through a symbolic link, and pwd can print the resolved one, so
  // the expected value is resolved as well.
  EXPECT_EQ(pwd->stdout_text, fs::canonical(tmp.path()).string() + "\n");
}

TEST(RunChild, BothPipesDrainedWhileTheChildRuns) {
  // 4 MiB on each pipe, interleaved: a runner that read one pipe to its end first would block.
  auto r = detail::run_child(sh("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
                                "i=$((i+1)); done"));
  ASSERT_TRUE(r) << r.error().to_string();
  // 64 rounds of 65536 bytes are 4194304 bytes, and standard output has to keep all of them.
  EXPECT_EQ(r->stdout_text.size(), 4u << 20);
  // Standard error keeps its last 64 KiB only.
  EXPECT_EQ(r->stderr_text.size(), kKeptScriptStderr);
}

TEST(RunChild, StderrKeepsItsTail) {
  // The script writes 200003 bytes to standard error. The limit drops the oldest, so END survives,
  // just as the last line of a Python traceback, which names the error, would.
  auto r = detail::run_child(sh("head -c 200000 /dev/zero | tr '\\0' a >&2; printf END >&2; exit 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.size(), kKeptScriptStderr);
  EXPECT_TRUE(r.error().message.ends_with("aaaEND"));
}

TEST(RunChild, TimeLimitKillsTheWholeGroup) {
  TempDir tmp;
  const std::string pidfile = (tmp.path() / "grandchild").string();
  const auto start = std::chrono::steady_clock::now();
  // The shell starts a process of its own, stores its id and waits for it. Ending the shell alone
  // at the limit would leave the sleep running.
  auto r = detail::run_child(sh("sleep 60 & echo $! > " + pidfile + "; wait", 1));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Parser timeout: python exceeded 1 seconds");
  EXPECT_LT(took, std::chrono::seconds(5));
  pid_t grandchild = std::stoi(read_file(pidfile));
  // A killed process may take a moment to disappear, so its state is polled for up to 100 times 10
  // milliseconds, about one second.
  for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_alive(grandchild));

  // Zero means that the time is up at once, not that there is no limit.
  auto zero = detail::run_child(sh("sleep 5", 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "Parser timeout: python exceeded 0 seconds");
}

// A child that exits leaving a process behind in its group: the call ends with the child (the
// time limit is far away: waiting for it would be a timeout error) and nothing it left runs on,
// whether or not the process left holds one of the pipes open.
TEST(RunChild, WhatTheChildLeftInItsGroupEndsWithIt) {
  struct Case {
    const char* grandchild;  // a command started in the background
    const char* after;       // what the child does after it
    int exit_code;
  };
  // A sleep that inherited a pipe keeps its write end open, so a reader waiting for the end of
  // that pipe would wait on after the shell is gone. The cases cover both pipes, either one and
  // none, and a failing exit code.
  const Case cases[] = {
      {"sleep 60", "printf done", 0},                       // holds stdout and stderr
      {"sleep 60 2>/dev/null", "printf done", 0},           // holds stdout only
      {"sleep 60 >/dev/null", "printf done", 0},            // holds stderr only
      {"sleep 60 >/dev/null 2>&1", "printf done", 0},       // holds neither
      {"sleep 60", "printf done; printf why >&2; exit 3", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grandchild + std::string(" / ") + c.after);
    TempDir tmp;
    const std::string pidfile = (tmp.path() / "grandchild").string();
    // The limit of 20 seconds lies below the 60 second sleep, so waiting for the background
    // process would end in a timeout error instead of the expected result.
    auto r = detail::run_child(sh(std::string(c.grandchild) + " & echo $! > " + pidfile + "; " + c.after, 20));
    if (c.exit_code == 0) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->stdout_text, "done");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Parser execution failed: python - exit code: 3, stderr: why");
    }
    // The shell writes this file before it exits, so it is complete once run_child has returned.
    pid_t grandchild = std::stoi(read_file(pidfile));
    for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(process_alive(grandchild));
  }
}

TEST(RunChild, StdoutCapEndsTheChild) {
  // One byte more than the cap, followed by a sleep longer than the time limit of sh(). The error
  // about the size therefore shows that the child was ended when it crossed the cap, not when it
  // finished or ran out of time.
  auto r = detail::run_child(sh("head -c 268435457 /dev/zero; sleep 60"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Python execution error: Python process execution failed: output exceeds 268435456 bytes");
  // Output of exactly the cap, 256 MiB, is still accepted.
  auto exact = detail::run_child(sh("head -c 268435456 /dev/zero"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stdout_text.size(), kMaxScriptStdout);
  // Checks reserved memory and not just length: a string that doubles its room as it grows could
  // reserve far more than it holds.
  EXPECT_LE(exact->stdout_text.capacity(), kMaxScriptStdout + 65536);
}

TEST(OutputCapture, RoomNeverPassesTheCapAndOneBlock) {
  // Reads of a full block, of odd sizes, and of a byte at a time, up to the cap and past it.
  const size_t block = 65536;
  // One cap falls between block boundaries, one is exactly 16 blocks, and one is an odd number, so
  // the last step before the cap differs in size.
  for (const size_t cap : {size_t{300000}, size_t{1} << 20, size_t{5000001}}) {
    for (const size_t read : {block, size_t{40000}, size_t{1}}) {
      // Byte by byte reading takes one append per byte, so it is done for the smallest cap only to
      // keep the test short.
      if (read == 1 && cap > 300000) continue;
      detail::OutputCapture capture(cap, block);
      const std::string chunk(read, 'x');
      size_t total = 0;
      bool within = true;
      while (within) {
        within = capture.append(chunk);
        total += read;
        // With a cap of 300000 and full blocks, four reads give 262144 and are within it. The
        // fifth gives 327680, so append returns false and the loop ends.
        ASSERT_EQ(within, total <= cap);
        // The read that crosses the cap is stored too, so the size equals what was fed in. That is
        // why the room may exceed the cap by one block.
        ASSERT_EQ(capture.bytes().size(), total);
        ASSERT_LE(capture.bytes().capacity(), cap + block) << cap << " " << read << " " << total;
      }
    }
  }
}

TEST(RunChild, CancelledBodyEndsTheChild) {
  // Shared ownership keeps the flag alive for both the thread that sets it and the scope that
  // watches it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  // Declared outside the block so that the scope has ended before the result is examined.
  ParseResult<ScriptOutput> r;
  {
    // run_child takes no flag as an argument. It learns of the cancellation through this scope,
    // which has to be open on the calling thread during the call.
    runtime::Scope scope(stop);
    r = detail::run_child(sh("sleep 30"));
  }
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Python execution error: Python process execution failed: operation cancelled");
  // Far less than the 30 seconds of the sleep, so the call must have ended because of the flag.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ChildEnvironment, PathsAndVariables) {
  // Returns an empty optional for a missing variable, which keeps it apart from one set to an
  // empty value.
  auto find = [](const std::vector<std::string>& env, const std::string& key) -> std::optional<std::string> {
    for (const auto& e : env) {
      if (e.starts_with(key + "=")) return e.substr(key.size() + 1);
    }
    return std::nullopt;
  };
  ::setenv("PYTHONPATH", "/a", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  PythonConfig cfg;
  cfg.virtual_env = "/venv";
  // SHARED is also given by the call, to see which source wins. PYTHONPATH is given here to see
  // that the configuration cannot replace the one put together for the scripts.
  cfg.env_vars = {{"HF_HOME", "/models"}, {"SHARED", "config"}, {"PYTHONPATH", "/ignored"}};
  auto env = detail::child_environment(cfg, "/tmp/scripts", {{"SHARED", "call"}, {"BAD=KEY", "x"}});
  // The scripts directory comes first, so its modules are found before those of the inherited
  // path.
  EXPECT_EQ(find(env, "PYTHONPATH"), "/tmp/scripts:/a");
  EXPECT_EQ(find(env, "PATH"), "/venv/bin:/usr/bin:/bin");
  EXPECT_EQ(find(env, "HF_HOME"), "/models");
  // A value given with the call wins over the configured one.
  EXPECT_EQ(find(env, "SHARED"), "call");
  // A key with an equals sign is left out. As "BAD=KEY=x" it would reach the child as a variable
  // BAD with the value "KEY=x".
  EXPECT_FALSE(find(env, "BAD"));

  ::unsetenv("PYTHONPATH");
  ::unsetenv("PATH");
  env = detail::child_environment(cfg, "/tmp/scripts", {});
  // With nothing inherited, the directory stands alone without a trailing colon.
  EXPECT_EQ(find(env, "PYTHONPATH"), "/tmp/scripts");
  // A configured virtual environment does not create a PATH where the process has none.
  EXPECT_FALSE(find(env, "PATH"));
  ::setenv("PATH", "/usr/bin:/bin", 1);
}

TEST(PythonExecutor, InterpreterResolution) {
  PythonConfig cfg;
  // An explicit path that does not exist is an error by itself, with no search for another
  // interpreter.
  cfg.python_path = "/nonexistent/python";
  auto missing = PythonExecutor::create(cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Python execution error: Specified Python path does not exist: /nonexistent/python");

  // Without a configured path the interpreter is searched for, so this part needs a Python on the
  // machine that runs the tests.
  auto found = PythonExecutor::create(PythonConfig{});
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(fs::exists(found->python_path()));
  EXPECT_EQ(found->python_path().find_first_of(" \n"), std::string::npos);

  const char* old_path = std::getenv("PATH");
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // changes.
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", "/nonexistent", 1);
  // The result is taken first and PATH restored before the assertion, so a failure here does not
  // leave later tests without their programs.
  auto none = PythonExecutor::create(PythonConfig{});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "Python execution error: Could not find Python executable. Please specify python_path in configuration.");
}

// Everything below runs real scripts from the process-wide scripts directory, which this
// binary keeps under its own temporary directory.
class ExecuteScript : public ::testing::Test {
 protected:
  // Runs once before the first test of this class. TMPDIR has to be set before the scripts
  // directory is first used, because that directory is shared by the whole process.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    ::setenv("TMPDIR", tmp_->path().c_str(), 1);
  }
  static void TearDownTestSuite() { delete tmp_; }
  // Takes the value without a check, so these tests require that an interpreter can be found.
  static PythonExecutor executor() { return *PythonExecutor::create(PythonConfig{}); }
  static fs::path dir() { return scripts_directory_path(); }
  // Static because the suite functions are static and the tests share one directory. It is a
  // pointer so that creation and removal happen at the suite's start and end.
  static TempDir* tmp_;
};
TempDir* ExecuteScript::tmp_ = nullptr;

TEST_F(ExecuteScript, WritesTheAssetsAndRunsFromThere) {
  auto exec = executor();
  // The call fails, but it still prepares the directory, which the next lines inspect. An unknown
  // script name is reported with its full path.
  auto r = exec.execute_script("nope.py", {}, 30, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Python execution error: Python script not found: " + (dir() / "nope.py").string());
  for (const auto& asset : script_assets()) EXPECT_EQ(read_file(dir() / std::string(asset.name)), asset.content);
  struct stat st;
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Placed by hand beside the embedded scripts. It prints its arguments, the first PYTHONPATH
  // entry, EXTRA and the working directory, which are the things execute_script passes on.
  write_file(dir() / "probe.py",
             "import os, sys\n"
             "print(sys.argv[1:], os.environ['PYTHONPATH'].split(':')[0], os.environ.get('EXTRA'), os.getcwd())\n"
             "print('note', file=sys.stderr)\n");
  PythonConfig cfg;
  cfg.working_directory = tmp_->path().string();
  auto in_dir = *PythonExecutor::create(cfg);
  // The argument "a b" holds a space and must arrive as one argument, which shows that no shell
  // splits it.
  auto out = in_dir.execute_script("probe.py", {"a b", "--x"}, 30, {{"EXTRA", "1"}});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text,
            "['a b', '--x'] " + dir().string() + " 1 " + fs::canonical(tmp_->path()).string() + "\n");
  EXPECT_EQ(out->stderr_text, "note\n");

  // A script removed after the first run stays missing for the rest of the process.
  fs::remove(dir() / "check_pymupdf.py");
  // The directory is filled once per process, so this call does not put the script back. Other
  // tests of this class should not depend on check_pymupdf.py.
  auto gone = exec.execute_script("check_pymupdf.py", {}, 30, {});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find("Python script not found"), std::string::npos);
}

TEST_F(ExecuteScript, JsonOutput) {
  auto exec = executor();
  // Rewrites the same probe script with a new body and runs it, so the calls must follow one
  // another.
  auto json = [&](const std::string& body) {
    write_file(dir() / "json_probe.py", body);
    return exec.execute_script_json("json_probe.py", {}, 30, {});
  };
  // The helper writes straight into the directory, so it has to exist already, also when this test
  // runs alone.
  ASSERT_TRUE(scripts_directory());
  // Spaces around the value are accepted, and the line on standard error stays out of the text
  // that is parsed.
  auto good = json("import sys\nprint(' {\"a\": [1, 2]} ')\nprint('diag', file=sys.stderr)\n");
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_EQ((*good)["a"][1], 2);
  // Empty output, text after a complete value and nesting 200 levels deep are all reported as
  // output that cannot be parsed, although the scripts themselves succeed.
  for (const char* bad : {"print('')", "print('{} trailing')", "print('[' * 200 + ']' * 200)"}) {
    auto r = json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ParserError::Kind::OutputParsing);
    EXPECT_TRUE(r.error().to_string().starts_with("Output parsing failed: python - Failed to parse JSON output: "))
        << r.error().to_string();
  }
  // A failing exit code is reported as such, and the missing output is not turned into a parsing
  // error.
  auto failing = json("import sys\nsys.exit(2)\n");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().exit_code, 2);
}

TEST_F(ExecuteScript, ConcurrentFirstCallsShareOneDirectory) {
  auto exec = executor();
  std::vector<std::thread> threads;
  // Atomic because the threads count their successes at the same time.
  std::atomic<int> ok{0};
  // When this test runs by itself, these are the first calls of the process and they compete to
  // prepare the directory. All of them must find the script complete.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = exec.execute_script("get_pymupdf_version.py", {}, 30, {});
      if (r) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace vz::documents
