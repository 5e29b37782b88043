/*
 * Picks string values out of JSON, drops short ones and repeats, and brings the rest into normal
 * form. extract_json_strings hands each string to hash_json_string, which tests its length, then
 * the hash of its raw text against the SeenStrings, and only then lets take_json_string normalise
 * it. The single and the paired hash functions must agree for the same text and keys, so a change
 * to one belongs in the other.
 */
#include "pipeline/json_extract.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "common/log.h"
#include "common/siphash.h"
#include "pipeline/text_normalizer.h"

namespace vz::pipeline {
namespace {
constexpr const char* kTarget = "voroved::json_processor";
}  // namespace

DedupeKeys random_dedupe_keys() {
  // Drawn once per process, so hashes made with these keys can be compared only within it and must
  // not be stored.
  static const DedupeKeys keys = [] {
    std::random_device device;
    const auto word = [&] { return (std::uint64_t{device()} << 32) | device(); };
    DedupeKeys k;
    k.k0 = word();
    k.k1 = word();
    return k;
  }();
  return keys;
}

std::uint64_t json_string_dedupe_hash(std::string_view text, DedupeKeys keys) {
  // The text is followed by one 0xFF byte.
  SipHashState<1, 3> s(keys.k0, keys.k1);
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t m;
    std::memcpy(&m, text.data() + i, 8);  // little-endian words
    s.compress(m);
  }
  // The tail is packed lowest byte first with the end byte above it: "abc" gives 0xFF636261, and
  // finish gets the length 4.
  std::uint64_t last = 0;
  std::size_t k = 0;
  for (; i < text.size(); ++i, ++k) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * k);
  last |= std::uint64_t{0xFF} << (8 * k);
  // With seven bytes left over, the end byte fills the word, which is compressed before finishing
  // with an empty one.
  if (++k == 8) {
    s.compress(last);
    last = 0;
  }
  return s.finish(last, text.size() + 1);
}

namespace {

// One text being hashed: its words not yet compressed from `p` on.
struct HashLane {
  SipHashState<1, 3> s{0, 0};
  const unsigned char* p = nullptr;
  std::size_t words = 0;
  std::string_view text;
  // The text's place in `out`, needed because lanes do not finish in the order of the texts.
  std::size_t index = 0;

  HashLane() = default;
  HashLane(std::string_view t, std::size_t i, DedupeKeys keys)
      : s(keys.k0, keys.k1),
        p(reinterpret_cast<const unsigned char*>(t.data())),
        words(t.size() / 8),
        text(t),
        index(i) {}
  void step() {
    std::uint64_t m;
    std::memcpy(&m, p, 8);  // little-endian words
    s.compress(m);
    p += 8;
  }
  // The hash, once every whole word is compressed: the last bytes with the end byte.
  std::uint64_t end() {
    std::uint64_t last = 0;
    std::size_t k = text.size() & 7;
    // Skipped for k = 0, as an empty view may hold a null pointer.
    if (k != 0) std::memcpy(&last, text.data() + (text.size() - k), k);  // the last bytes, a little-endian word
    last |= std::uint64_t{0xFF} << (8 * k);
    if (++k == 8) {
      s.compress(last);
      last = 0;
    }
    return s.finish(last, text.size() + 1);
  }
};

}  // namespace

// Steps two texts in turn, a word each. With lengths 16, 40 and 8, two common steps finish the
// first text; the third takes its lane for one step, and the second does its last two words alone.
void json_string_dedupe_hashes(const std::string_view* texts, std::uint64_t* out, std::size_t n,
                               DedupeKeys keys) {
  if (n < 2) {
    if (n == 1) out[0] = json_string_dedupe_hash(texts[0], keys);
    return;
  }
  HashLane a(texts[0], 0, keys), b(texts[1], 1, keys);
  std::size_t next = 2;
  for (;;) {
    const std::size_t common = std::min(a.words, b.words);
    for (std::size_t w = 0; w < common; ++w) {
      a.step();
      b.step();
    }
    a.words -= common;
    b.words -= common;
    // A lane whose words are done takes the next text; without one the other goes on alone.
    HashLane* done = a.words == 0 ? &a : &b;
    HashLane* other = done == &a ? &b : &a;
    out[done->index] = done->end();
    if (next < n) {
      *done = HashLane(texts[next], next, keys);
      ++next;
      continue;
    }
    for (; other->words > 0; --other->words) other->step();
    out[other->index] = other->end();
    return;
  }
}

PickedString take_json_string(std::string_view value, std::string_view path) {
  return take_json_string(value, path, log::enabled(log::Level::Debug, kTarget));
}

PickedString take_json_string(std::string_view value, std::string_view path, bool debug, bool plain) {
  if (debug) VZ_DEBUG(kTarget, "Extracting value at path '{}' (len={})", path, value.size());
  // `plain` is the caller's promise and is not checked here. A blank value yields an empty view at
  // its end; " ab\n" yields b = 1 and length 2.
  if (plain) {  // normalising only trims the white space at its ends
    const std::size_t b = value.find_first_not_of(" \n");
    if (b == std::string_view::npos) return PickedString{path, value, std::nullopt, value.substr(value.size())};
    return PickedString{path, value, std::nullopt, value.substr(b, value.find_last_not_of(" \n") + 1 - b)};
  }
  if (normalizes_to_itself(value)) return PickedString{path, value, std::nullopt, value};
  // Most values that are not in normal form only need their ends trimmed (a text cut at a space).
  if (const auto trimmed = normalizes_to_trimmed(value)) return PickedString{path, value, std::nullopt, *trimmed};
  // Only this way makes a new string; the returns above give views, so `value` must outlive them.
  return PickedString{path, value, normalize_text_block(decode_all_escapes(value)), {}};
}

std::optional<ExtractedString> hash_json_string(std::string_view value, std::string_view path, std::size_t min_length,
                                                SeenStrings& seen) {
  if (value.size() <= min_length) return std::nullopt;
  // Repeats are judged on the raw text, before unescaping, and by hash alone. Strings too short
  // were dropped above and never enter `seen`.
  if (!seen.insert(json_string_dedupe_hash(value))) return std::nullopt;
  const PickedString picked = take_json_string(value, path);
  return ExtractedString{std::string(path), std::string(picked.text())};
}

std::vector<ExtractedString> extract_json_strings(const std::vector<nlohmann::json>& values, std::size_t min_length,
                                                  SeenStrings& seen) {
  std::vector<ExtractedString> out;
  for (const auto& value : values) {
    if (value.is_string()) {
      if (auto e = hash_json_string(value.get_ref<const std::string&>(), kJsonRootPath, min_length, seen))
        out.push_back(std::move(*e));
    } else if (value.is_object()) {
      // Only direct string members are taken; nested objects and arrays are passed over.
      for (const auto& [key, member] : value.items()) {
        if (!member.is_string()) continue;
        if (auto e = hash_json_string(member.get_ref<const std::string&>(), key, min_length, seen))
          out.push_back(std::move(*e));
      }
    }
  }
  return out;
}

}  // namespace vz::pipeline
