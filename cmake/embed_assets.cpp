// Build-time generator of the embedded script table: reads each named file from a directory and
// writes a C++ source holding its bytes and the XXH3-64 tag of its content.
//   embed_assets OUTPUT.cpp DIRECTORY NAME...
#include <xxhash.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp DIRECTORY NAME...\n", argv[0]);
    return 2;
  }
  const std::string output = argv[1];
  const std::string dir = argv[2];
  std::ostringstream src;
  src << "// Generated at build time from " << dir << "; do not edit.\n"
      << "#include \"documents/script_assets.h\"\n\nnamespace vz::documents {\nnamespace {\n\n";
  std::vector<std::string> names;
  std::vector<std::string> tags;
  std::vector<size_t> sizes;
  for (int i = 3; i < argc; ++i) {
    const std::string name = argv[i];
    const std::string path = dir + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed_assets: embedded script missing: %s\n", path.c_str());
      return 1;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char tag[32];
    std::snprintf(tag, sizeof tag, "%llx",
                  static_cast<unsigned long long>(XXH3_64bits(content.data(), content.size())));
    src << "// " << name << "\nconst unsigned char kAsset" << names.size() << "[] = {";
    for (size_t j = 0; j < content.size(); ++j) {
      if (j % 20 == 0) src << "\n   ";
      src << ' ' << static_cast<unsigned>(static_cast<unsigned char>(content[j])) << ',';
    }
    src << " 0};\n\n";
    names.push_back(name);
    tags.push_back(tag);
    sizes.push_back(content.size());
  }
  src << "const ScriptAsset kAssets[] = {\n";
  for (size_t i = 0; i < names.size(); ++i) {
    src << "    {\"" << names[i] << "\", std::string_view(reinterpret_cast<const char*>(kAsset" << i << "), "
        << sizes[i] << "), \"" << tags[i] << "\"},\n";
  }
  src << "};\n\n}  // namespace\n\nstd::span<const ScriptAsset> script_assets() { return kAssets; }\n\n"
      << "}  // namespace vz::documents\n";
  const std::string text = src.str();
  // Rewrite only when the text changed, so that an unchanged table does not rebuild the core.
  std::ifstream old(output, std::ios::binary);
  if (old) {
    std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (prev == text) return 0;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
