// A plain driver for the fuzz targets, used where libFuzzer is not at hand and for the quick replay
// of the seed corpora in the test suite. Arguments: corpus directories or files, and the options
//   -max_total_time=N  after the replay, mutate the inputs for N seconds (default: replay only)
//   -runs=N            stop mutating after N inputs
//   -seed=N            seed of the mutations (default: the clock)
//   -max_len=N         longest input made (default 65536)
// Every input is run through LLVMFuzzerTestOneInput; a sanitizer report ends the process, and the
// input that caused it is written to "crash-<seed>-<run>" in the current directory first.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define VZ_DEATH_CALLBACK 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string g_current;     // the input being run
std::string g_crash_name;  // where it goes when the run dies

void save_current() {
  if (g_crash_name.empty()) return;
  std::ofstream(g_crash_name, std::ios::binary).write(g_current.data(), static_cast<std::streamsize>(g_current.size()));
  std::fprintf(stderr, "driver: input written to %s\n", g_crash_name.c_str());
}

void run_one(const std::string& input, std::string crash_name) {
  g_current = input;
  g_crash_name = std::move(crash_name);
  // A copy of its own: a read past the end is caught by the sanitizer, not hidden by spare capacity.
  std::vector<uint8_t> copy(input.begin(), input.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that change the meaning of the formats fuzzed here.
constexpr std::string_view kTokens[] = {"{", "}", "[", "]", "\"", ":", ",", "\\", "\\u", "\\u00", "\\x",
                                        "null", "true", "1e400", "-0", "\xc3", "\xa9", "\xef\xbf\xbd",
                                        "\xff", "\x00", "\x7f", "\x80", "\xdc", "\xdd", "\xce", "\xcf",
                                        "\xd9", "\xda", "\xdb", "\x95", "\xa5", "DAVA", "\n", " "};

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  std::string mutate(std::string s, const std::vector<std::string>& corpus) {
    const int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) step(s, corpus);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void step(std::string& s, const std::vector<std::string>& corpus) {
    const size_t at = pick(s.size() + 1);
    switch (pick(9)) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // set a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 2:  // insert a token
        s.insert(at, kTokens[pick(std::size(kTokens))]);
        break;
      case 3: {  // erase a range
        if (s.empty()) break;
        const size_t from = pick(s.size());
        s.erase(from, 1 + pick(std::min<size_t>(64, s.size() - from)));
        break;
      }
      case 4: {  // repeat a range
        if (s.empty()) break;
        const size_t from = pick(s.size());
        const std::string piece = s.substr(from, 1 + pick(std::min<size_t>(256, s.size() - from)));
        const size_t times = 1 + pick(16);
        for (size_t k = 0; k < times && s.size() < max_len_; ++k) s.insert(at, piece);
        break;
      }
      case 5: {  // splice in a piece of another input
        const std::string& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        const size_t from = pick(other.size());
        s.insert(at, other.substr(from, 1 + pick(other.size() - from)));
        break;
      }
      case 6: {  // write a little-endian integer of interest (lengths, counts, offsets)
        static constexpr uint64_t kValues[] = {0, 1, 8, 28, 76, 0x7f, 0x80, 0xff, 0xffff, 0xffffffff,
                                               0x7fffffffffffffff, 0xffffffffffffffff};
        uint64_t v = kValues[pick(std::size(kValues))];
        if (pick(2)) v += pick(3) - 1;
        const size_t width = size_t{1} << pick(4);
        if (s.size() < width) break;
        const size_t pos = pick(s.size() - width + 1);
        for (size_t k = 0; k < width; ++k) s[pos + k] = static_cast<char>((v >> (8 * k)) & 0xff);
        break;
      }
      case 7:  // cut short
        s.resize(pick(s.size() + 1));
        break;
      default: {  // a byte run
        s.insert(at, std::string(1 + pick(32), static_cast<char>(pick(256))));
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
  double max_time = 0;
  uint64_t runs = UINT64_MAX;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  size_t max_len = 65536;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view name) { return std::string(arg.substr(name.size())); };
    if (arg.starts_with("-max_total_time=")) max_time = std::stod(value("-max_total_time="));
    else if (arg.starts_with("-runs=")) runs = std::stoull(value("-runs="));
    else if (arg.starts_with("-seed=")) seed = std::stoull(value("-seed="));
    else if (arg.starts_with("-max_len=")) max_len = std::stoull(value("-max_len="));
    else if (arg.starts_with("-")) std::fprintf(stderr, "driver: option ignored: %s\n", argv[i]);
    else paths.emplace_back(arg);
  }
#ifdef VZ_DEATH_CALLBACK
  __sanitizer_set_death_callback(save_current);
#endif

  std::vector<std::string> corpus;
  for (const auto& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) corpus.push_back(read_all(f));
    } else {
      corpus.push_back(read_all(p));
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  for (size_t i = 0; i < corpus.size(); ++i) run_one(corpus[i], "crash-replay-" + std::to_string(i));
  std::printf("driver: replayed %zu inputs\n", corpus.size());
  if (max_time <= 0) return 0;

  Mutator mutator(seed, max_len);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_time);
  uint64_t done = 0;
  std::mt19937_64 choose(seed ^ 0x9e3779b97f4a7c15ull);
  while (done < runs && std::chrono::steady_clock::now() < end) {
    const std::string& base = corpus[choose() % corpus.size()];
    run_one(mutator.mutate(base, corpus), "crash-" + std::to_string(seed) + "-" + std::to_string(done));
    ++done;
  }
  std::printf("driver: %llu mutated inputs in %.0f s (seed %llu)\n", static_cast<unsigned long long>(done), max_time,
              static_cast<unsigned long long>(seed));
  return 0;
}
