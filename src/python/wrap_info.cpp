// build_info, get_compiled_features, get_max_log_level and get_global_output_directory.
#include "build_facts.h"
#include "common/output_dir.h"
#include "config/global_state.h"
#include "python/wrappers.h"

namespace vz::py {
namespace {

// Answers questions about the module itself: how it was built, which features it lists, how
// verbose its logging is and where its output goes. All but the last are answered from values
// fixed at compile time; the output directory depends on the global configuration and touches the
// file system. The feature names live in this one array, which feeds both the build dictionary and
// the separate feature query, so the two agree.
constexpr const char* kFeatures[] = {"ae", "dava-index", "content-typer", "doc-parser", "embed-python-scripts",
                                     "debug"};

// Builds a new list for each call, so a caller may change the result without affecting later ones.
// PyList_Append takes its own reference, which lets the temporary string go at once.
Ref features_list() {
  Ref list = check(PyList_New(0));
  for (const char* f : kFeatures) check(PyList_Append(list.get(), to_py(std::string_view(f)).get()));
  return list;
}

// The dict takes its own reference, and the one held by `value` is dropped on return.
void set_item(PyObject* dict, const char* key, Ref value) { check(PyDict_SetItemString(dict, key, value.get())); }

PyObject* build_info(PyObject*, PyObject*) {
  return guarded([] {
    Ref dict = check(PyDict_New());
    set_item(dict.get(), "git_commit", to_py(std::string_view(VZ_GIT_COMMIT)));
    set_item(dict.get(), "git_dirty", to_py(bool(VZ_GIT_DIRTY)));
    set_item(dict.get(), "build_date", to_py(std::string_view(VZ_BUILD_DATE)));
    set_item(dict.get(), "version", to_py(std::string_view(VZ_VERSION)));
    set_item(dict.get(), "features", features_list());
    set_item(dict.get(), "builder", to_py(std::string_view(VZ_BUILDER)));
    set_item(dict.get(), "profile", to_py(std::string_view("release")));
    set_item(dict.get(), "package", to_py(std::string_view("vevorav_eduzid")));
    return dict.release();
  });
}

PyObject* get_compiled_features(PyObject*, PyObject*) {
  return guarded([] { return features_list().release(); });
}

PyObject* get_max_log_level(PyObject*, PyObject*) {
  return guarded([] { return to_py(std::string_view("debug")).release(); });
}

PyObject* get_global_output_directory(PyObject*, PyObject*) {
  return guarded([] {
    std::optional<std::string> configured;
    // A missing configuration is no error here: `configured` stays empty and the fallback order
    // applies.
    if (auto cfg = config::try_global_config()) configured = cfg->cqf.file_path;
    std::filesystem::path dir = resolve_output_directory(configured);
    config::ensure_private_dir(dir);
    // native() is a std::string on POSIX systems, so the view needs no conversion; wide Windows
    // paths would not compile here.
    return to_py(std::string_view(dir.native())).release();
  });
}

}  // namespace

const FunctionDef kGetGlobalOutputDirectory(
    "get_global_output_directory", get_global_output_directory,
    "The module's output directory as a str, created (mode 0o700) if missing: the configured\n"
    "cqf.file_path, else VYR_LOCAL_DATA_DIR, else .voroved in the root of the git checkout around the\n"
    "current directory, else .voroved in HOME (or in the temporary directory without HOME). The index\n"
    "files of stream_process go elsewhere: dava.file_path, else cqf.file_path, else .voroved in the\n"
    "current directory.");
const FunctionDef kGetCompiledFeatures("get_compiled_features", get_compiled_features,
                                       "The features compiled into the module, as a list of str.");
const FunctionDef kGetMaxLogLevel("get_max_log_level", get_max_log_level,
                                  "The most verbose level the module hands to Python's logging: \"debug\".");
const FunctionDef kBuildInfo("build_info", build_info,
                             "How the module was built: a dict with git_commit, git_dirty, build_date, version,\n"
                             "features, builder, profile and package.");

}  // namespace vz::py
