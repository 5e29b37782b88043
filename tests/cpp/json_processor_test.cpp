#include "pipeline/json_processor.h"
#include "pipeline/json_extract.h"
#include "pipeline/text_normalizer.h"

#include "common/log.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using nlohmann::json;
using vz::pipeline::JsonProcessor;

namespace {

// Feeds the blocks in order and returns every value kept.
json run(const std::vector<std::string>& blocks, std::size_t min_length = 0) {
  JsonProcessor p(1 << 20, min_length);
  for (const auto& b : blocks) EXPECT_TRUE(p.process_block(b).has_value());
  p.end_input();
  return p.values();
}

// The same through process_kept_block (the blocks stay in place): the values as built from what
// the processor keeps, views into the blocks and escaped forms among them.
json run_kept(const std::vector<std::string>& blocks, std::size_t min_length = 0) {
  JsonProcessor p(1 << 20, min_length);
  std::vector<JsonProcessor::Stored> stored;
  for (const auto& b : blocks) EXPECT_TRUE(p.process_kept_block(b, stored).has_value());
  p.end_input();
  const json values = p.values();
  EXPECT_EQ(JsonProcessor::build_values(p.take_kept()), values);
  return values;
}

std::string longer(const std::string& s) { return s + std::string(70, 'x'); }

}  // namespace

TEST(JsonProcessor, DottedPaths) {
  EXPECT_EQ(run({R"({"a": {"b": 1}, "d": [true, {"e": "x"}], "f": [[1, 2], [3]], "g.h": null})"}),
            (json{{"a.b", 1}, {"d.0", true}, {"d.1.e", "x"}, {"f.0.0", 1}, {"f.0.1", 2}, {"f.1.0", 3}, {"g.h", nullptr}}));
  EXPECT_EQ(run({R"("top")"}), (json{{"", "top"}}));
  EXPECT_EQ(run({R"([1, "a"])"}), (json{{"0", 1}, {"1", "a"}}));
}

TEST(JsonProcessor, ResultHoldsTheValuesNewInTheBlock) {
  JsonProcessor p;  // min length 64
  auto r = p.process_block(R"({"a": 1, "b": "short"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<json>{json::object()});  // pairs read, none long enough

  r = p.process_block("  [ ] { } ");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  const std::string first = longer("first"), second = longer("second");
  r = p.process_block(R"({"k1": ")" + first + R"(", "k2": )");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<json>{json{{"k1", first}}}));
  r = p.process_block("\"" + second + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<json>{json{{"k2", second}}}));  // only the new value
  EXPECT_EQ(p.values(), (json{{"k1", first}, {"k2", second}}));

  const auto final_values = p.finish();
  ASSERT_EQ(final_values.size(), 1u);
  EXPECT_EQ(final_values[0], (json{{"k1", first}, {"k2", second}}));
}

TEST(JsonProcessor, SameValuesWhateverTheBlockSplit) {
  // Strings with escapes and multi-byte characters.
  const std::string doc =
      R"({"name": "Jos\u00e9 \"Pepe\" \\ caf\u00e9 \ud83d\ude00 done", "list": ["é€😀 tail", "a\nb\tc\/d"],)"
      R"( "deep": {"x": {"y": "\u20ac and more"}}, "emoji": "😀😀😀", "k\u00e9y": "v"})";
  const json whole = run({doc});
  ASSERT_EQ(whole["name"], "José \"Pepe\" \\ café uu done");
  ASSERT_EQ(whole["list.0"], "é€😀 tail");
  ASSERT_EQ(whole["deep.x.y"], "€ and more");
  ASSERT_EQ(whole["kéy"], "v");
  for (std::size_t cut = 1; cut < doc.size(); ++cut)
    ASSERT_EQ(run({doc.substr(0, cut), doc.substr(cut)}), whole) << "split at " << cut;
  std::vector<std::string> bytes;
  for (char c : doc) bytes.emplace_back(1, c);
  EXPECT_EQ(run(bytes), whole);
}

// Runs of blanks (spaces, line feeds, tabs, carriage returns; vertical tabs and form feeds among
// them) of every length between tokens, as indented documents have them, read as the compact
// document does, wherever a block ends.
TEST(JsonProcessor, BlankRunsOfEveryLengthBetweenTokens) {
  const std::string compact = R"({"a":{"b":["one","two",{"c":"x"}],"d":"four"},"e":["n","m"]})";
  const std::string blanks = " \n\t\r \v\f";
  std::string indented;
  std::size_t run = 0;
  for (const char c : compact) {
    indented += c;
    if (std::string_view("{}[],:").find(c) == std::string_view::npos) continue;
    for (std::size_t k = 0; k < run * 3 % 41; ++k) indented += blanks[(run + k) % blanks.size()];
    ++run;
  }
  const json expected = run_kept({compact});
  ASSERT_EQ(expected["a.d"], "four");
  ASSERT_EQ(run_kept({indented}), expected);
  for (std::size_t cut = 1; cut < indented.size(); ++cut)
    ASSERT_EQ(run_kept({indented.substr(0, cut), indented.substr(cut)}), expected) << "split at " << cut;
}

// A string opened and closed in one text without an escape is read in place; any other (cut by a
// block, escaped, or read from a carried-over text) is copied as it is read. Random documents of
// strings give the same values either way: whole, in random pieces, and one byte at a time.
TEST(JsonProcessor, StringsReadInPlaceOrCopiedGiveTheSameValues) {
  std::mt19937_64 rng(1212);
  const std::vector<std::string> strings = {
      "", "a", "plain words of a value", "esc\\\"aped \\u00e9 \\n", "\\\\", "\\u20ac5", "\xC3\xA9\xE2\x82\xAC",
      "\xF0\x9F\x98\x80 end", "bad \xFF byte", "\xE2\x82", "{\\\"k\\\": \\\"inner value that is long enough\\\"}",
      // Escapes read as they are: a surrogate or bad hex after \u gives "u" and drops the four
      // characters, a "+" may lead the hex digits, a non-ASCII character among the four or after
      // the backslash, and four characters that take in a quote.
      "\\uD800x", "\\uZZZZ", "\\u+041", "\\u\xC3\xA9" "abc", "\\\xC3\xA9", "\\b\\f\\r\\t\\/", "\\u12\\\"3"};
  const std::vector<std::string> keys = {"k", "key", "k\\u00e9y", "", "a.b", "long key name"};
  for (int k = 0; k < 400; ++k) {
    std::string doc = "{";
    const int members = 1 + static_cast<int>(rng() % 8);
    for (int m = 0; m < members; ++m) {
      if (m) doc += ", ";
      doc += "\"" + keys[rng() % keys.size()] + "\": ";
      if (rng() % 4 == 0) {
        doc += "[\"" + strings[rng() % strings.size()] + "\", \"" + strings[rng() % strings.size()] + "\"]";
      } else {
        std::string value;
        for (int r = static_cast<int>(rng() % 4); r >= 0; --r) value += strings[rng() % strings.size()];
        doc += "\"" + value + "\"";
      }
    }
    doc += "}";
    const json whole = run({doc}, 8);
    std::vector<std::string> pieces, bytes;
    for (std::size_t at = 0; at < doc.size();) {
      const std::size_t len = 1 + rng() % 24;
      pieces.push_back(doc.substr(at, len));
      at += len;
    }
    for (char c : doc) bytes.emplace_back(1, c);
    ASSERT_EQ(run(pieces, 8), whole) << doc;
    ASSERT_EQ(run(bytes, 8), whole) << doc;
    ASSERT_EQ(run_kept({doc}, 8), whole) << doc;
    ASSERT_EQ(run_kept(pieces, 8), whole) << doc;
  }
}

// Strings are scanned for their closing quote or next escape 16 bytes at a time: one at every
// place in such a step, and past it, ends the string or escapes just there.
TEST(JsonProcessor, QuoteOrEscapeAtEveryPlaceOfTheScan) {
  for (std::size_t n = 0; n < 50; ++n) {
    const std::string head(n, 'x');
    for (std::size_t tail : {0u, 1u, 15u, 16u, 17u, 40u}) {
      const std::string after(tail, ' ');
      EXPECT_EQ(run({"[\"" + head + "\"" + after + ", 1]"}), (json{{"0", head}, {"1", 1}})) << n << " " << tail;
      EXPECT_EQ(run({"[\"" + head + "\\n" + head + "\"" + after + "]"}), (json{{"0", head + "\n" + head}}))
          << n << " " << tail;
    }
  }
}

TEST(JsonProcessor, Typing) {
  struct Case {
    const char* doc;
    json expected;
  };
  const Case cases[] = {
      {R"({"v": true})", true},
      {R"({"v": null})", nullptr},
      {R"({"v": -0})", 0},
      {R"({"v": 9223372036854775807})", INT64_MAX},
      {R"({"v": -9223372036854775808})", INT64_MIN},
      {R"({"v": 9223372036854775808})", 9223372036854775808.0},
      {R"({"v": 1.5e3})", 1500.0},
      {R"({"v": 1.})", 1.0},
      {R"({"v": -.5})", -0.5},
      {R"({"v": 1e-400})", 0.0},
      {R"({"v": 1e400})", "1e400"},
      {R"({"v": nan})", "nan"},
      {R"({"v": "123"})", 123},  // a string reading as a number is typed as one
      {R"({"v": "false"})", false},
      {R"({"v": "plain"})", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(run({c.doc})["v"], c.expected) << c.doc;
  EXPECT_EQ(run({R"({"v": nonsense, "w": 1})"}), (json{{"w", 1}}));
}

TEST(JsonProcessor, BareTokensAreKeptExactlyWhenTheyReadAsLiterals) {
  // Tokens that begin like plain numbers (which skip the full check) and go on otherwise.
  const char* tokens[] = {"0",    "-12",  "0.25",  "-0.5", "12abc", "1.2.3", "-",     "1.",   "-.5",  "0.5x",
                          "1e5",  "1.5e", "1-2",   "--1",  "007",   "0.",    "12.34", "true", "truex", "-nan"};
  for (const char* token : tokens) {
    const json got = run({std::string(R"({"v": )") + token + R"(, "w": 1})"});
    const std::string t = token;
    const bool literal = t == "true" || t == "false" || t == "null" || vz::reads_as_float(t);
    EXPECT_EQ(got.contains("v"), literal) << token;
  }
}

TEST(JsonProcessor, MinObjectLengthIsInBytes) {
  const std::string at = std::string(62, 'a') + "é";  // 64 bytes, 63 characters
  const std::string below = std::string(63, 'a');
  EXPECT_EQ(run({R"({"a": ")" + at + R"(", "b": ")" + below + "\"}"}, 64), (json{{"a", at}}));
}

TEST(JsonProcessor, NestedJsonInStrings) {
  const std::string inner1 = longer("one"), inner2 = longer("two");
  const json nested = {{"p", inner1}, {"q", {{"r", inner2}, {"s", 1}}}, {"t", {inner1}}};
  const std::string outer = nested.dump();
  const json doc = {{"payload", outer}};
  EXPECT_EQ(run({doc.dump()}, 64), (json{{"payload", outer}, {"payload.p", inner1}, {"payload.q.r", inner2},
                                         {"payload.t.0", inner1}}));

  // Too deeply nested to count as JSON: kept as a string, not flattened, no crash.
  std::string deep = std::string(5000, '[') + "\"" + inner1 + "\"" + std::string(5000, ']');
  EXPECT_EQ(run({json{{"d", deep}}.dump()}, 64), (json{{"d", deep}}));
  std::string shallow = std::string(100, '[') + "\"" + inner1 + "\"" + std::string(100, ']');
  std::string path = "d";
  for (int i = 0; i < 100; ++i) path += ".0";
  EXPECT_EQ(run({json{{"d", shallow}}.dump()}, 64)[path], inner1);
}

TEST(JsonProcessor, BufferLimitRefusesTheBlockAndKeepsState) {
  JsonProcessor p(10, 0);
  ASSERT_TRUE(p.process_block(R"({"a": ")"));
  const auto r = p.process_block("01234567890");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Buffer size limit exceeded: 0 + 11 > 10");
  ASSERT_TRUE(p.process_block(R"(xyz"})"));
  EXPECT_EQ(p.values(), (json{{"a", "xyz"}}));
  EXPECT_TRUE(p.process_block("0123456789"));  // exactly the limit is accepted
}

TEST(JsonProcessor, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(run({"{\"a\": \"x\xff" "y\xe2\x82" "z\"}"})["a"], "x\xEF\xBF\xBDy\xEF\xBF\xBDz");
  // An incomplete sequence at the end of the input is dropped, and counted as left over.
  JsonProcessor p(100, 0);
  ASSERT_TRUE(p.process_block("[\"ab\xe2\x82"));
  EXPECT_EQ(p.buffered_bytes(), 5u);  // the open string with its quote, and two held bytes
}

TEST(JsonProcessor, MalformedInputNeverFails) {
  std::mt19937_64 rng(99);
  const std::string alphabet = "{}[],:\"\\ntfu0123-.eE+ x\xc3\xa9\xff";
  for (int round = 0; round < 2000; ++round) {
    JsonProcessor p(64, rng() % 4);
    for (int b = 0; b < 5; ++b) {
      std::string block;
      const std::size_t len = rng() % 40;
      for (std::size_t i = 0; i < len; ++i) block += alphabet[rng() % alphabet.size()];
      ASSERT_TRUE(p.process_block(block));
    }
    p.finish();
  }
}

TEST(JsonProcessor, NestedLeavesKeepTheirNumberText) {
  const json got = run({json{{"d", "[1.5, 100.0, 1e20, 1e-7, 12, true, null]"}}.dump()});
  EXPECT_EQ(got, (json{{"d", "[1.5, 100.0, 1e20, 1e-7, 12, true, null]"}, {"d.0", "1.5"}, {"d.1", "100.0"},
                       {"d.2", "1e20"}, {"d.3", "1e-7"}, {"d.4", "12"}, {"d.5", "true"}, {"d.6", "null"}}));
}

namespace {
struct CaptureSink : vz::log::Sink {
  std::vector<std::string> lines;
  bool enabled(vz::log::Level, std::string_view) override { return true; }
  void write(const vz::log::Record& r) override { lines.emplace_back(r.message); }
};
}  // namespace

TEST(JsonProcessor, DebugRecordsDoNotChangeResults) {
  const std::string doc = R"({"a": "short", "b": [1, 2], "c": ")" + longer("c") + "\"}";
  const json quiet = run({doc.substr(0, 20), doc.substr(20)}, 64);
  CaptureSink sink;
  ASSERT_TRUE(vz::log::set_sink(&sink));
  const json loud = run({doc.substr(0, 20), doc.substr(20), "  "}, 64);
  vz::log::set_sink(nullptr);
  EXPECT_EQ(loud, quiet);
  auto has = [&](const std::string& line) { return std::find(sink.lines.begin(), sink.lines.end(), line) != sink.lines.end(); };
  EXPECT_TRUE(has("Value of length 5 < min_object_length 64 for path a"));
  EXPECT_TRUE(has("StartArray encountered. Stack: [Object { expecting_key: false }, Array { index: 0, had_key: true }]"));
  EXPECT_TRUE(has("No key-value pairs found in block. Buffer size: 2"));
}

// The records of brackets show the innermost 64 frames: those of a deep document grow with its
// depth, not with its square, and a stack of 64 frames or fewer is shown whole.
TEST(JsonProcessor, BracketRecordsShowTheInnermostFrames) {
  const auto records = [](std::size_t depth) {
    CaptureSink sink;
    EXPECT_TRUE(vz::log::set_sink(&sink));
    run({std::string(depth, '[') + std::string(depth, ']')});
    vz::log::set_sink(nullptr);
    std::vector<std::string> stacks;
    for (auto& line : sink.lines) {
      if (line.find("Array encountered. Stack: ") != std::string::npos) stacks.push_back(std::move(line));
    }
    EXPECT_EQ(stacks.size(), 2 * depth);
    return stacks;
  };
  const std::string frame = "Array { index: 0, had_key: false }";
  const auto stack_of = [&](std::size_t frames) {
    std::string out = "[" + frame;
    for (std::size_t i = 1; i < frames; ++i) out += ", " + frame;
    return out + "]";
  };
  const auto at_64 = records(64);
  EXPECT_EQ(at_64[63], "StartArray encountered. Stack: " + stack_of(64));
  const auto at_65 = records(65);
  EXPECT_EQ(at_65[64], "StartArray encountered. Stack: [..., " + stack_of(64).substr(1));
  EXPECT_EQ(at_65[65], "EndArray encountered. Stack: " + stack_of(64));

  // Deeper documents write more records, none of them longer: their bytes grow with the depth.
  const auto longest = [&](std::size_t depth) {
    std::size_t most = 0;
    for (const auto& line : records(depth)) most = std::max(most, line.size());
    return most;
  };
  EXPECT_EQ(longest(10000), longest(100));
}

// A bare token cut by the end of a block is read whole with the next block, or at the end of the
// input when it ends there.
TEST(JsonProcessor, BareTokenCutByABlockReadsWhole) {
  struct Case {
    std::vector<std::string> blocks;
    json expected;
  };
  const Case cases[] = {
      {{R"({"k": 12)", "34}"}, json{{"k", 1234}}},
      {{R"({"a": fa)", "lse, ", R"("b": t)", "r", "ue, \"c\": n", "ull}"}, json{{"a", false}, {"b", true}, {"c", nullptr}}},
      {{"[1.", "5e", "3, -", "7, tr", "ue]"}, json{{"0", 1500.0}, {"1", -7}, {"2", true}}},
      {{R"({"k": 1)", "2", "3"}, json{{"k", 123}}},  // the input ends inside the token
      {{"4", "2"}, json{{"", 42}}},
      {{R"({"k": nop)", "e, \"j\": 1}"}, json{{"j", 1}}},  // still no literal once whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks.front());
    EXPECT_EQ(run(c.blocks), c.expected);
    EXPECT_EQ(run_kept(c.blocks), c.expected);
  }
  // finish() reads a token held at the end into the final snapshot, with nothing left buffered.
  JsonProcessor p(1 << 20, 0);
  ASSERT_TRUE(p.process_block(R"({"k": 1)").has_value());
  ASSERT_TRUE(p.process_block("23").has_value());
  EXPECT_EQ(p.buffered_bytes(), 3u);
  EXPECT_EQ(p.finish(), std::vector<json>{(json{{"k", 123}})});
  EXPECT_EQ(p.buffered_bytes(), 0u);
  // The invalid token is warned about once, whole.
  CaptureSink sink;
  ASSERT_TRUE(vz::log::set_sink(&sink));
  run({R"({"k": nop)", "e}"});
  vz::log::set_sink(nullptr);
  std::vector<std::string> warnings;
  for (const auto& line : sink.lines)
    if (line.starts_with("Invalid literal")) warnings.push_back(line);
  EXPECT_EQ(warnings, std::vector<std::string>{"Invalid literal encountered: nope"});
}

// What a token held back costs stays bounded: a run of digits longer than any literal, one byte a
// block, is read as it stands once it reaches the limit, instead of being held (and read again)
// to its end.
TEST(JsonProcessor, HeldTokenStaysShort) {
  JsonProcessor p(1 << 20, 0);
  std::size_t most = 0;
  EXPECT_TRUE(p.process_block(R"({"k": )").has_value());
  for (int i = 0; i < 20000; ++i) {
    EXPECT_TRUE(p.process_block("7").has_value());
    most = std::max(most, p.buffered_bytes());
  }
  EXPECT_TRUE(p.process_block("}").has_value());
  p.end_input();
  EXPECT_LE(most, JsonProcessor::kHeldTokenLimit);
  EXPECT_EQ(p.buffered_bytes(), 0u);
}

TEST(JsonProcessor, StoredNumbersAreLoggedInTheModulesNumberText) {
  CaptureSink sink;
  ASSERT_TRUE(vz::log::set_sink(&sink));
  run({R"({"a": 1e20, "b": 1e-7, "c": 1.5e3, "d": 12, "e": 1e400, "f": true})"});
  vz::log::set_sink(nullptr);
  std::vector<std::string> added;
  for (const auto& line : sink.lines)
    if (line.rfind("Adding non-string value: ", 0) == 0) added.push_back(line.substr(25));
  EXPECT_EQ(added, (std::vector<std::string>{"a = 1e20", "b = 1e-7", "c = 1500.0", "d = 12", "e = \"1e400\"",
                                             "f = true"}));
}

TEST(JsonProcessor, ShortenForLog) {
  using vz::pipeline::shorten_for_log;
  const std::string a77(77, 'a');
  EXPECT_EQ(shorten_for_log(a77), a77);
  std::string digits;  // 78 characters
  for (int i = 0; i < 78; ++i) digits += static_cast<char>('0' + i % 10);
  EXPECT_EQ(shorten_for_log(digits), digits.substr(0, 40) + "..." + digits.substr(38));
  const std::string wide80 = std::string(40, 'x') + std::string(40, 'y');
  EXPECT_EQ(shorten_for_log(wide80), std::string(40, 'x') + "..." + std::string(40, 'y'));
  // Counted in characters: twenty 4-byte characters are 80 bytes, shown whole on both sides.
  std::string emoji;
  for (int i = 0; i < 20; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(shorten_for_log(emoji), emoji + "..." + emoji);
  std::string mixed = "\xC3\xA9" + std::string(100, 'm') + "\xE2\x82\xAC";
  EXPECT_EQ(shorten_for_log(mixed), "\xC3\xA9" + std::string(39, 'm') + "..." + std::string(39, 'm') + "\xE2\x82\xAC");
}

// ---- string extraction ---------------------------------------------------------------------

using vz::pipeline::ExtractedString;
using vz::pipeline::SeenStrings;

namespace {
std::vector<std::pair<std::string, std::string>> paths_and_texts(const std::vector<ExtractedString>& got) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : got) out.emplace_back(e.path, e.text);
  return out;
}
}  // namespace

TEST(JsonExtract, DedupeHashIsSipHash13OfTheTextAndAnEndByte) {
  const std::pair<std::string, std::uint64_t> known[] = {
      {"", 3476900567878811119ULL},
      {"a", 8186225505942432243ULL},
      {"abcdefg", 2492161047327640297ULL},
      {"abcdefgh", 6689927370435554326ULL},
      {"hello world, this is a longer string of text!", 13618927536031331504ULL},
      {"\xc3\xa9t\xc3\xa9", 3754506868571335257ULL},
  };
  for (const auto& [text, hash] : known) EXPECT_EQ(vz::pipeline::json_string_dedupe_hash(text), hash) << text;
}

TEST(JsonExtract, DedupeHashesOfManyTextsAreTheirOwnHashes) {
  // Two texts hashed side by side, lengths around every word boundary and far apart, batches of
  // every small size: each hash is the text's own.
  std::mt19937_64 rng(5);
  std::vector<std::string> texts;
  for (std::size_t n = 0; n < 40; ++n) texts.emplace_back(n, static_cast<char>('a' + n % 26));
  for (int i = 0; i < 60; ++i) {
    std::string t(rng() % 700, '\0');
    for (char& c : t) c = static_cast<char>(rng());
    texts.push_back(std::move(t));
  }
  std::shuffle(texts.begin(), texts.end(), rng);
  // With zero keys and with the process's own (the keys of a run that decides what it may show).
  for (const vz::pipeline::DedupeKeys keys : {vz::pipeline::DedupeKeys{}, vz::pipeline::random_dedupe_keys()}) {
    for (std::size_t n = 0; n <= texts.size(); n += n < 8 ? 1 : 23) {
      std::vector<std::string_view> views(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n));
      std::vector<std::uint64_t> got(n, 0);
      vz::pipeline::json_string_dedupe_hashes(views.data(), got.data(), n, keys);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i], vz::pipeline::json_string_dedupe_hash(views[i], keys)) << "batch of " << n << ", text " << i;
    }
  }
}

TEST(JsonExtract, TheProcessKeysAreDrawnOnceAndChangeTheHash) {
  // Keys anyone knows let two strings of one hash be written; the drawn keys are not zero, stay
  // the same for the process, and give other hashes than the zero keys.
  const vz::pipeline::DedupeKeys a = vz::pipeline::random_dedupe_keys(), b = vz::pipeline::random_dedupe_keys();
  EXPECT_EQ(a.k0, b.k0);
  EXPECT_EQ(a.k1, b.k1);
  EXPECT_NE(a.k0 | a.k1, 0u);
  EXPECT_NE(vz::pipeline::json_string_dedupe_hash("abcdefgh", a), vz::pipeline::json_string_dedupe_hash("abcdefgh"));
}

TEST(JsonExtract, PicksLongNewStringsOfTopLevelValues) {
  const std::string s64(64, 'a'), s65(65, 'b'), other(70, 'c');
  const std::vector<json> values = {
      json{{"z", s65}, {"a", s65}, {"short", s64}, {"n", 5}, {"list", json::array({other})}, {"obj", {{"k", other}}}},
      json(other),
      json::array({other}),
  };
  SeenStrings seen;
  const auto got = vz::pipeline::extract_json_strings(values, 64, seen);
  // The duplicate goes to the path met first in key order; arrays and nested objects yield nothing.
  EXPECT_EQ(paths_and_texts(got), (std::vector<std::pair<std::string, std::string>>{{"a", s65}, {"__root__", other}}));
  EXPECT_TRUE(vz::pipeline::extract_json_strings(values, 64, seen).empty());
}

TEST(JsonExtract, TextIsUnescapedAndNormalised) {
  const std::string raw = std::string(60, 'x') + "\\u0041 line\\none  \\t";
  SeenStrings seen;
  const auto got = vz::pipeline::hash_json_string(raw, "p", 64, seen);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, vz::pipeline::normalize_text_block(vz::pipeline::decode_all_escapes(raw)));
  EXPECT_EQ(got->text, std::string(60, 'x') + "A line\none");
  // The escaped and the plain spelling are different strings: both are taken.
  EXPECT_TRUE(vz::pipeline::hash_json_string(got->text + std::string(10, ' '), "q", 64, seen));
}

TEST(JsonExtract, NewValuesPerBlockExtractAsFullSnapshotsWould) {
  std::mt19937_64 rng(3);
  std::string doc = "{";
  for (int i = 0; i < 300; ++i) {
    if (i) doc += ", ";
    const std::string value = std::string(40 + rng() % 60, static_cast<char>('a' + rng() % 5)) + std::to_string(rng() % 40);
    doc += "\"k" + std::to_string(rng() % 120) + "\": [\"" + value + "\", {\"in\": \"" + value + "\"}]";
  }
  doc += "}";
  JsonProcessor p(1 << 20, 64);
  SeenStrings seen_new, seen_full;
  std::vector<std::pair<std::string, std::string>> from_new, from_full;
  for (std::size_t i = 0, len = 0; i < doc.size(); i += len) {
    len = 1 + rng() % 300;
    const auto block = p.process_block(std::string_view(doc).substr(i, len));
    ASSERT_TRUE(block);
    for (auto& e : paths_and_texts(vz::pipeline::extract_json_strings(*block, 64, seen_new))) from_new.push_back(e);
    if (!block->empty())
      for (auto& e : paths_and_texts(vz::pipeline::extract_json_strings({p.values()}, 64, seen_full))) from_full.push_back(e);
  }
  EXPECT_FALSE(from_new.empty());
  EXPECT_EQ(from_new, from_full);
}

// The entries a block stored, as (path, value, its runs in the block as "at:bytes|..."; none
// without `runs`, for a block whose bytes are gone).
using StoredRow = std::tuple<std::string, json, std::string>;
std::vector<StoredRow> rows(const std::vector<JsonProcessor::Stored>& stored, bool runs = true) {
  std::vector<StoredRow> out;
  for (const auto& s : stored) {
    std::string pieces;
    if (runs) {
      for (const auto& piece : s.in_block) pieces += std::to_string(piece.at) + ":" + std::string(piece.bytes) + "|";
    }
    out.emplace_back(std::string(s.path), s.json(), pieces);
  }
  return out;
}

// Every run of a stored value lies inside the block and holds the value's own bytes at its place,
// the runs in order and apart.
void expect_runs_in_block(const std::vector<JsonProcessor::Stored>& stored, std::string_view block) {
  for (const auto& s : stored) {
    std::size_t from = 0;
    for (const auto& piece : s.in_block) {
      ASSERT_TRUE(s.is_string);
      const std::string value(s.string);
      EXPECT_GE(piece.at, from);
      EXPECT_EQ(value.substr(piece.at, piece.bytes.size()), piece.bytes);
      EXPECT_GE(piece.bytes.data(), block.data());
      EXPECT_LE(piece.bytes.data() + piece.bytes.size(), block.data() + block.size());
      from = piece.at + piece.bytes.size();
    }
  }
}

// The block read as one its reader keeps in place (`kept`) or not: a kept block's strings that
// stand in it as they are are kept as views into it, every other value as a copy.
auto read_block(JsonProcessor& p, std::string_view block, std::vector<JsonProcessor::Stored>& stored, bool kept) {
  return kept ? p.process_kept_block(block, stored) : p.process_block(block, stored);
}

void expect_views_only_in_kept_blocks(const std::vector<JsonProcessor::Stored>& stored, std::string_view block,
                                      bool kept) {
  for (const auto& s : stored) {
    const bool whole = s.in_block.size() == 1 && s.in_block[0].at == 0 && s.in_block[0].bytes.size() == s.string.size();
    EXPECT_EQ(s.is_view, kept && whole) << s.path;
    EXPECT_EQ(s.is_string, s.value == nullptr || s.value->is_string()) << s.path;
    if (s.is_view) {
      EXPECT_EQ(s.string.data(), s.in_block[0].bytes.data()) << s.path;
    }
  }
}

TEST(JsonProcessor, StoredEntriesPointAtTheirBytesInTheBlock) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept block" : "block");
    const std::string plain = longer("plain"), trimmed = "  " + longer("spaced") + " ";
    const std::string block = R"({"z": ")" + plain + R"(", "a": ")" + trimmed + R"(", "e": "esc\n)" + plain +
                              R"(\u00e9\"", "n": 1234567, "z": ")" + plain + "!" + R"(", "d": "{\"k\": \")" + plain +
                              R"(\"}"})";
    JsonProcessor p(1 << 20, 5);
    std::vector<JsonProcessor::Stored> stored;
    const auto completed = read_block(p, block, stored, kept);
    ASSERT_TRUE(completed);
    EXPECT_TRUE(*completed);
    // In path order, each path once with its latest value; strings carry their runs between
    // escapes; numbers, strings holding JSON and the values found inside them none.
    EXPECT_EQ(rows(stored), (std::vector<StoredRow>{
                                {"a", trimmed, "0:" + trimmed + "|"},
                                {"d", "{\"k\": \"" + plain + "\"}", ""},
                                {"d.k", plain, ""},
                                {"e", "esc\n" + plain + "é\"", "0:esc|4:" + plain + "|"},
                                {"n", 1234567, ""},
                                {"z", plain + "!", "0:" + plain + "!|"},
                            }));
    expect_runs_in_block(stored, block);
    expect_views_only_in_kept_blocks(stored, block, kept);
    // A block that completes nothing stores nothing; one with only short values completes.
    EXPECT_FALSE(*read_block(p, "   ", stored, kept));
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(*read_block(p, R"({"s": "ab"})", stored, kept));
    EXPECT_TRUE(stored.empty());
  }
}

TEST(JsonProcessor, StoredEntriesWhateverTheBlockSplit) {
  // A value split by a block, or read from a carried-over text, has no runs; the values are those
  // of the object process_block returns.
  const std::string doc = R"({"a": "first value \u00e9 with an escape", "b": "second é€😀 value as it stands",)"
                          R"( "c": ["third value, plain", "fourth \"quoted\" value"], "d": 12345678})";
  for (const bool kept : {false, true}) {
    for (std::size_t cut = 1; cut < doc.size(); ++cut) {
      JsonProcessor p(1 << 20, 10), q(1 << 20, 10);
      std::vector<JsonProcessor::Stored> stored;
      json from_stored = json::object(), expected = json::object();
      const std::vector<std::string> blocks = {doc.substr(0, cut), doc.substr(cut)};
      for (const std::string& block : blocks) {
        ASSERT_TRUE(read_block(p, block, stored, kept));
        expect_runs_in_block(stored, block);
        expect_views_only_in_kept_blocks(stored, block, kept);
        for (const auto& s : stored) from_stored[std::string(s.path)] = s.json();
        const auto r = q.process_block(block);
        ASSERT_TRUE(r);
        for (const auto& obj : *r) expected.update(obj);
      }
      ASSERT_EQ(from_stored, expected) << "cut at " << cut << (kept ? ", kept" : "");
      ASSERT_EQ(p.values(), q.values());
      // Built from what it keeps, views and copies alike, once handed over.
      ASSERT_EQ(JsonProcessor::build_values(p.take_kept()), q.take_values());
      ASSERT_EQ(p.values(), json::object());
    }
  }
}

TEST(JsonProcessor, TextThatOnlyStartsLikeJsonStaysText) {
  // Strings whose first character could open a JSON document but which are none are kept whole
  // and not flattened; real documents (with white space around them) are flattened.
  const std::string tail = std::string(70, 'x');
  for (const std::string& text : {"true story " + tail, "null and void " + tail, "false start " + tail,
                                 "123 main street " + tail, "-5 degrees " + tail, "[not json " + tail,
                                 "{not json " + tail, "\"quoted\" then text " + tail, "[1, 2] and " + tail}) {
    EXPECT_EQ(run({json{{"v", text}}.dump()}, 64), (json{{"v", text}})) << text;
  }
  const std::string inner = longer("inner");
  const std::string doc = " \n{\"k\": \"" + inner + "\"}\t ";
  EXPECT_EQ(run({json{{"v", doc}}.dump()}, 64), (json{{"v", doc}, {"v.k", inner}}));
  EXPECT_EQ(run({json{{"v", " [\"" + inner + "\"] "}}.dump()}, 64)["v.0"], inner);
}

namespace {
struct WarningSink : vz::log::Sink {
  std::vector<std::string> lines;
  bool enabled(vz::log::Level level, std::string_view) override { return level <= vz::log::Level::Warn; }
  void write(const vz::log::Record& r) override { lines.emplace_back(r.message); }
};
}  // namespace

// Every kept value carries its whole path, so values below a deep nest are dropped: the values
// above the limit stay, one warning per processor says so.
TEST(JsonProcessor, ValuesNestedTooDeepAreNotKept) {
  const auto nest = [](std::size_t depth, const std::string& inner) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"k\": ";
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += "}";
    return s;
  };
  const std::string limit_key = [&] {
    std::string k;
    for (std::size_t i = 0; i < JsonProcessor::kMaxValueDepth; ++i) k += i ? ".k" : "k";
    return k;
  }();
  WarningSink sink;
  ASSERT_TRUE(vz::log::set_sink(&sink));
  // At the limit: kept. One level deeper: dropped, in every block split.
  const std::string at_limit = nest(JsonProcessor::kMaxValueDepth, "\"at\"");
  const std::string past = nest(JsonProcessor::kMaxValueDepth + 1, "\"past\"");
  EXPECT_EQ(run({at_limit}), (json{{limit_key, "at"}}));
  EXPECT_EQ(run({past}), json::object());
  EXPECT_EQ(run({past.substr(0, 3000), past.substr(3000)}), json::object());
  // A deep array of many values next to a shallow one: only the shallow value, one warning.
  std::string deep(100000, '[');
  for (int i = 0; i < 10000; ++i) deep += "1,";
  deep += std::string(100000, ']');
  sink.lines.clear();
  JsonProcessor p(1 << 20, 0);
  const std::string doc = "[" + deep + ", \"shallow\"]";
  for (std::size_t at = 0; at < doc.size(); at += 65536) ASSERT_TRUE(p.process_block(doc.substr(at, 65536)));
  vz::log::set_sink(nullptr);
  EXPECT_EQ(p.values(), (json{{"1", "shallow"}}));
  EXPECT_EQ(sink.lines, std::vector<std::string>{"JSON nested deeper than 512 levels: values below that depth are not "
                                                 "extracted"});
}

// Values a later value of their block replaced at their path before they were stored are listed
// when asked for; a string that holds a JSON string, read once more at its own path, is one value.
TEST(JsonProcessor, ValuesReplacedInTheirBlockAreListed) {
  const std::string one = longer("one"), two = longer("two"), digits(40, '7');
  struct Case {
    std::vector<std::string> blocks;
    std::vector<std::pair<std::string, std::string>> listed;  // path, string ("<other>": not a string)
  };
  const std::string q1 = json(one).dump(), q2 = json(two).dump();
  const Case cases[] = {
      {{"{\"a\": " + q1 + ", \"a\": " + q2 + "}"}, {{"a", one}}},
      {{"{\"l.0\": " + q1 + ", \"l\": [" + q2 + "]}"}, {{"l.0", one}}},
      {{"{\"a\": " + digits + ", \"a\": " + q2 + "}"}, {{"a", "<other>"}}},
      {{"{\"a\": " + q1 + ", \"a\": " + digits + "}"}, {{"a", one}}},
      // Inside a string holding JSON, too, where a repeated key's earlier value is read as well.
      {{json{{"s", json{{"b", {{"c", one}}}, {"b.c", two}}.dump()}}.dump()}, {{"s.b.c", one}}},
      {{json{{"s", "{\"k\": " + q1 + ", \"k\": " + q2 + "}"}}.dump()}, {{"s.k", one}}},
      {{json{{"s", "[1, {\"k\": " + q1 + ", \"k\": " + q2 + "}]"}}.dump()}, {{"s.1.k", one}}},
      {{json{{"s", "{\"o\": {\"k\": " + q1 + "}, \"o\": {\"k\": " + q2 + "}}"}}.dump()}, {{"s.o.k", one}}},
      {{json{{"s", "{\"k\": 1234567890123, \"k\": " + q2 + "}"}}.dump()}, {{"s.k", "1234567890123"}}},
      {{json{{"s", json{{"b", "{\"k\": " + q1 + ", \"k\": " + q2 + "}"}}.dump()}}.dump()}, {{"s.b.k", one}}},
      {{json("{\"k\": " + q1 + ", \"k\": " + q2 + "}").dump()}, {{"k", one}}},  // a document that is a string
      // Not listed: a string holding a JSON string, a value too short to be kept, values of two blocks.
      {{json{{"t", q1}}.dump()}, {}},
      {{"{\"a\": " + q1 + ", \"a\": \"x\"}"}, {}},
      {{"{\"a\": " + q1 + ", ", "\"a\": " + q2 + "}"}, {}},
  };
  for (const Case& c : cases) {
    for (const bool keep : {true, false}) {
      JsonProcessor p(1 << 20, 8);
      p.keep_superseded(keep);
      std::vector<JsonProcessor::Stored> stored;
      std::vector<std::pair<std::string, std::string>> listed;
      for (const auto& b : c.blocks) {
        ASSERT_TRUE(p.process_block(b, stored));
        for (const auto& v : p.superseded()) {
          listed.emplace_back(std::string(v.path), v.is_string ? std::string(v.string) : "<other>");
        }
      }
      EXPECT_EQ(listed, keep ? c.listed : decltype(c.listed){}) << c.blocks[0];
    }
  }
  // The string a string holding a JSON string holds is the value kept.
  EXPECT_EQ(run({json{{"t", json(one).dump()}}.dump()}, 8), (json{{"t", one}}));
}

// A literal that does not read is warned about with its text, or by its length where its text
// must not reach a warning.
TEST(JsonProcessor, InvalidLiteralsAreNamedByTheirLengthWhenAsked) {
  WarningSink sink;
  ASSERT_TRUE(vz::log::set_sink(&sink));
  for (const bool by_length : {false, true}) {
    JsonProcessor p(1 << 20, 8);
    p.name_bad_literals_by_length(by_length);
    ASSERT_TRUE(p.process_block(R"({"a": nope_0451, "b": 1})"));
  }
  vz::log::set_sink(nullptr);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"Invalid literal encountered: nope_0451",
                                                  "Invalid literal encountered (9 bytes)"}));
}

TEST(JsonProcessor, ReplacedValuesLeaveNothingBehindThatChangesTheValues) {
  // One path replaced block after block, by strings with escapes that are copied (a block not
  // kept) or kept in their escaped form (a kept block), until the copies of replaced values far
  // outweigh the live ones and are dropped; values kept before, and the latest, stay.
  JsonProcessor p(1 << 20, 8);
  std::deque<std::string> blocks;  // kept in place
  std::vector<JsonProcessor::Stored> stored;
  const std::string first = "first\\n" + std::string(300, 'f');
  blocks.push_back(R"({"first": ")" + first + R"(", "n": 1234567890123})");
  ASSERT_TRUE(p.process_block(blocks.back(), stored));
  std::string latest;
  for (int i = 0; i < 6000; ++i) {
    latest = "value " + std::to_string(i) + "\\t\\u00e9" + std::string(2000, 'y');
    blocks.push_back(R"({"k": ")" + latest + "\"}");
    const bool kept = i % 3 == 0;
    ASSERT_TRUE(kept ? p.process_kept_block(blocks.back(), stored) : p.process_block(blocks.back(), stored));
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].string, "value " + std::to_string(i) + "\t\u00e9" + std::string(2000, 'y'));
    ASSERT_EQ(stored[0].in_kept_block, kept);
  }
  const json expected = {{"first", "first\n" + std::string(300, 'f')},
                         {"k", "value 5999\t\u00e9" + std::string(2000, 'y')},
                         {"n", 1234567890123}};
  EXPECT_EQ(p.values(), expected);
  EXPECT_EQ(JsonProcessor::build_values(p.take_kept()), expected);
}

TEST(JsonExtract, PickedTextIsTheNormalisedValueWhateverTheScanKnew) {
  // String literals as they stand in JSON text: plain ones, ones trimmed at either end, and ones
  // whose bytes or escapes normalising acts on. Whatever the tokenizer marked plain, the picked
  // text is the value unescaped and normalised; most plain-looking values are marked.
  const std::string words = "Some words of a sentence, long enough to be picked up as a value";
  const std::pair<std::string, bool> cases[] = {
      {words, true},
      {"   " + words + "  ", true},
      {words + R"(.\n\nNext paragraph.\n)", true},
      {R"(\n)" + words + R"(\n )", true},
      {words + R"( \"quoted\" words)", true},
      {words + R"( \nline end after a space)", false},
      {words + "\t tab", false},
      {"\t tab " + words, false},
      {words + R"(\t escaped tab)", false},
      {words + R"(\r\n)", false},
      {words + " a/b_c slash", false},
      {"a/b_c slash " + words, false},
      {words + R"( \/x_y)", false},
      {words + R"( \\n)", false},
      {words + R"( \u0041)", false},
      {words + " caf\xc3\xa9 ", false},
      {"caf\xc3\xa9 " + words, false},
      {words + " \xef\xac\x81 ligature", false},
      {words + " \x0b vertical tab", false},
      {"\x0b vertical tab " + words, false},
      {"\x01" + words, false},
      {std::string(70, ' '), true},
      {R"(\n\n\n)" + std::string(70, ' '), true},
  };
  for (const bool kept : {false, true}) {
    for (const auto& [literal, marked] : cases) {
      const std::string doc = R"({"k": [")" + literal + R"("]})";
      for (std::size_t cut : {doc.size(), std::size_t{3}, doc.size() / 2, doc.size() - 4}) {
        SCOPED_TRACE(literal + (kept ? " kept, cut " : " cut ") + std::to_string(cut));
        JsonProcessor p(1 << 20, 64);
        std::vector<JsonProcessor::Stored> stored, all;
        for (const std::string& block : {doc.substr(0, cut), doc.substr(cut)}) {
          ASSERT_TRUE(read_block(p, block, stored, kept));
          for (const auto& s : stored) {
            const auto picked = vz::pipeline::take_json_string(s.string, s.path, false, s.plain);
            EXPECT_EQ(picked.text(),
                      vz::pipeline::normalize_text_block(vz::pipeline::decode_all_escapes(std::string(s.string))));
            // Without a copy, the text is a part of the value.
            if (!picked.normalized) {
              EXPECT_GE(picked.text().data(), s.string.data());
              EXPECT_LE(picked.text().data() + picked.text().size(), s.string.data() + s.string.size());
            }
            if (s.plain) {
              EXPECT_FALSE(picked.normalized);
            }
            if (cut == doc.size()) {
              EXPECT_EQ(s.plain, marked);
            }
          }
          all.insert(all.end(), stored.begin(), stored.end());
        }
        EXPECT_EQ(all.size(), 1u);
      }
    }
  }
}

namespace {

// What a block stored, as a row per entry: rows() (without the runs for a block not kept in place,
// whose bytes the reader may have reused) and the flags a consumer goes by.
std::vector<std::tuple<StoredRow, bool, bool, bool, bool>> stored_rows(const std::vector<JsonProcessor::Stored>& stored,
                                                                       bool kept) {
  std::vector<std::tuple<StoredRow, bool, bool, bool, bool>> out;
  std::size_t i = 0;
  for (StoredRow row : rows(stored, kept)) {
    const auto& s = stored[i++];
    out.emplace_back(std::move(row), s.is_string, s.is_view, s.in_kept_block, s.plain);
  }
  return out;
}

}  // namespace

TEST(JsonProcessor, TokensStoredOnAnotherThreadGiveWhatOneThreadStores) {
  // Records with long values and short ones, escapes, a string holding JSON, numbers and literals,
  // a path given again, a character of several bytes and an invalid byte: read in blocks of many
  // sizes, the store of each block on a thread of its own, up to a few blocks behind the reading.
  std::string doc = "[";
  for (int i = 0; i < 40; ++i) {
    doc += R"({"id": "rec-)" + std::to_string(i) + R"(", "n": )" + std::to_string(1000000 + i * 7) +
           R"(, "ok": true, "body": "value number )" + std::to_string(i) +
           R"( with \"quotes\" and \u00e9 \\fB escapes", "plain": "a plain value that stands as it is )" +
           std::to_string(i) + R"(", "inner": "{\"k\": \"nested text )" + std::to_string(i) + R"(\"}", "t": ["x", null]},)";
    if (i % 9 == 0) doc += "\"caf\xC3\xA9 \xFF stray\", ";
  }
  doc += R"({"plain": "the last value for a path given before"}])";

  struct Read {
    std::unique_ptr<JsonProcessor::TokenizedBlock> tokens;
    bool kept;
  };
  for (const bool kept : {false, true}) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << (kept ? "kept" : "not kept") << ", seed " << seed);
      std::mt19937 rng(seed);
      std::deque<std::string> blocks;
      for (std::size_t i = 0, len = 0; i < doc.size(); i += len) {
        len = 1 + rng() % (seed <= 3 ? 40 : 700);
        blocks.push_back(doc.substr(i, len));
      }

      JsonProcessor one(1 << 20, 10), two(1 << 20, 10);
      std::vector<std::vector<std::tuple<StoredRow, bool, bool, bool, bool>>> expected, got;
      std::vector<bool> expected_completed, got_completed;
      std::vector<JsonProcessor::Stored> stored;
      for (const std::string& block : blocks) {
        const auto r = read_block(one, block, stored, kept);
        ASSERT_TRUE(r);
        expected_completed.push_back(*r);
        expected.push_back(stored_rows(stored, kept));
      }

      std::mutex mu;
      std::condition_variable cv;
      std::deque<Read> queue;
      bool done = false;
      std::thread storer([&] {
        std::vector<JsonProcessor::Stored> stored_there;
        for (;;) {
          Read read;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return done || !queue.empty(); });
            if (queue.empty()) return;
            read = std::move(queue.front());
            queue.pop_front();
          }
          cv.notify_all();
          two.store_tokens(*read.tokens, stored_there);
          got.push_back(stored_rows(stored_there, read.kept));
        }
      });
      std::string reused;
      for (std::string& block : blocks) {
        auto tokens = std::make_unique<JsonProcessor::TokenizedBlock>();
        // A block not kept in place is read from a buffer its reader fills again at once.
        std::string& source = kept ? block : reused;
        if (!kept) reused = block;
        const auto r = two.read_tokens(source, kept, *tokens);
        if (!r) {  // (no ASSERT here: the storer has to be joined first)
          ADD_FAILURE() << "read_tokens failed";
          break;
        }
        got_completed.push_back(*r);
        EXPECT_EQ(tokens->completed(), *r);
        if (!kept) std::fill(reused.begin(), reused.end(), '#');
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return queue.size() < 3; });
        queue.push_back({std::move(tokens), kept});
        cv.notify_all();
      }
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
      storer.join();

      EXPECT_EQ(got_completed, expected_completed);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "block " << i;
      EXPECT_EQ(two.values(), one.values());
      EXPECT_EQ(JsonProcessor::build_values(two.take_kept()), one.take_values());
    }
  }
}

namespace {

// Documents whose quotes, backslashes, brackets and separators fall at every place of a 16- or
// 32-byte step, keys among them: records as API traffic has them (one space after each separator),
// compact and spread-out forms, keys with escapes or blanks before their colon or none, escapes of
// every kind right before a closing quote, and characters of several bytes.
std::vector<std::string> token_documents() {
  std::vector<std::string> docs = {
      R"j([{"id": "rec-000000001", "created": 1700000001, "author": {"name": "user 1", "verified": false}, )j"
      R"j("title": "[\\fB\\-extra\\-\\f(BIcmd\\fB\\fR \\fIparameter\\fR] under some environments", )j"
      R"j("body": "The \\fB\\s-1CA\\s0.pl\\fR script is a perl script that supplies the relevant command (2)", )j"
      R"j("tags": ["The", "\\fB\\s-1CA\\s0.pl\\fR", "script"], "score": 7.4}, {"id": "rec-2", "x": null}])j",
      R"j({"a":{"b":"a value that is long enough to be kept by the reader","c":["x","yy",{"d":"zzz"}]},"e":"f"})j",
      "{ \"k\" : \"a value after a key with a blank before its colon\" ,\n\t\"j\"\t:\t\"and a tab\" ,"
      " \"no colon\" \"a value right after its key, with no colon between\", \"last\": [ \"one\" , \"two\" ] }",
      R"j({"k\u00e9y": "a value under an escaped key", "a\"b": "a value under a key with a quote", "": "empty key",)j"
      R"j( "\\": "a key of one backslash", "caf)j" "\xC3\xA9" R"j(": "caf)j" "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80" R"j( multi-byte"})j",
      R"j({"e": ["\"", "\\", "\/", "\b\f\n\r\t", "\u00e9\u20ac", "\uD800", "\uZZZZ", "tail\\", "tail\"", "\u0041"]})j",
  };
  // A key and a value of every length around the steps, with an escape at every place of them.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string x(n, 'x');
    std::string doc = "{";
    doc += "\"" + x + "\": \"" + x + "\", ";
    doc += "\"k" + x + "\\n\": \"" + x + "\\\\" + std::string(40 - n, 'y') + "\", ";
    doc += "\"" + x + "\\\"\": [\"" + x + "\\\"\", \"" + x + "\\u00e9" + x + "\"], ";
    doc += "\"" + x + "\":\"" + x + "\",\"" + x + "/\\t \\n\": {}}";
    docs.push_back(doc);
  }
  return docs;
}

// A run of blocks, read by process_block / process_kept_block or by read_tokens and store_tokens:
// the stored rows (with the consumer's flags; the runs and the plain flag go by where the blocks
// end, so a `strict` comparison alone holds them), block by block merged into one object.
struct TokenRun {
  json values;
  json stored = json::object();
  std::vector<std::tuple<StoredRow, bool, bool, bool, bool>> rows;
};

TokenRun read_run(const std::vector<std::string>& blocks, bool kept, bool in_halves, bool strict) {
  JsonProcessor p(1 << 20, 3);  // values of one or two bytes are dropped
  TokenRun out;
  std::vector<JsonProcessor::Stored> stored;
  JsonProcessor::TokenizedBlock tokens;
  for (const std::string& block : blocks) {
    if (in_halves) {
      EXPECT_TRUE(p.read_tokens(block, kept, tokens).has_value());
      p.store_tokens(tokens, stored);
    } else {
      EXPECT_TRUE(read_block(p, block, stored, kept).has_value());
    }
    expect_runs_in_block(stored, block);
    for (const auto& s : stored) out.stored[std::string(s.path)] = s.json();
    if (strict) {
      for (auto& row : stored_rows(stored, kept)) out.rows.push_back(std::move(row));
    }
  }
  p.end_input();
  out.values = p.values();
  EXPECT_EQ(JsonProcessor::build_values(p.take_kept()), out.values);
  return out;
}

}  // namespace

// Keys, strings and their escapes are read many bytes a step, and most keys with the colon after
// them at once; with debug records wanted every token is read step by step. Either way, and
// wherever blocks end, a document gives what it gives read in one block.
TEST(JsonProcessor, EveryBlockSplitReadsAsOneBlock) {
  const auto docs = token_documents();
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::string& doc = docs[d];
    SCOPED_TRACE(testing::Message() << "document " << d << ": " << doc);
    for (const bool kept : {false, true}) {
      for (const bool in_halves : {false, true}) {
        SCOPED_TRACE(testing::Message() << (kept ? "kept" : "not kept") << (in_halves ? ", in halves" : ""));
        const TokenRun whole = read_run({doc}, kept, in_halves, true);
        ASSERT_FALSE(whole.values.empty());
        ASSERT_EQ(whole.stored, whole.values);
        // Read step by step, as with debug records: the same rows, runs and flags included.
        {
          CaptureSink sink;
          ASSERT_TRUE(vz::log::set_sink(&sink));
          const TokenRun loud = read_run({doc}, kept, false, true);
          vz::log::set_sink(nullptr);
          ASSERT_EQ(loud.values, whole.values);
          ASSERT_EQ(loud.rows, whole.rows);
        }
        for (std::size_t cut = 1; cut < doc.size(); ++cut) {
          const TokenRun split = read_run({doc.substr(0, cut), doc.substr(cut)}, kept, in_halves, false);
          ASSERT_EQ(split.values, whole.values) << "cut at " << cut;
          ASSERT_EQ(split.stored, whole.values) << "cut at " << cut;
        }
      }
    }
  }
}

// The same in many blocks of random lengths, and one byte a block.
TEST(JsonProcessor, RandomBlockSplitsReadAsOneBlock) {
  std::mt19937 rng(31);
  for (const std::string& doc : token_documents()) {
    SCOPED_TRACE(doc);
    const json whole = read_run({doc}, true, false, false).values;
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> blocks;
      for (std::size_t at = 0, len = 0; at < doc.size(); at += len) {
        len = round == 0 ? 1 : 1 + rng() % 40;
        blocks.push_back(doc.substr(at, len));
      }
      for (const bool in_halves : {false, true}) ASSERT_EQ(read_run(blocks, true, in_halves, false).values, whole);
      ASSERT_EQ(run(blocks, 3), whole);
    }
  }
}

// The arena's blocks begin small and grow; every view handed out keeps its bytes until clear(),
// texts larger than a block included, and a cleared arena hands out good views again.
TEST(JsonProcessor, TextArenaViewsHoldTheirBytesWhileItGrows) {
  JsonProcessor::TextArena arena;
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<std::string_view, std::string>> kept;
    std::size_t total = 0;
    for (int i = 0; i < 400; ++i) {
      std::size_t size = rng() % 3000;
      if (i % 97 == 5) size = 300 * 1024 + rng() % 5000;  // above the largest block
      std::string text(size, static_cast<char>('a' + i % 26));
      if (!text.empty()) text.front() = static_cast<char>('A' + round);
      std::string_view view = i % 3 == 0 ? arena.keep(text.substr(0, size / 2), "", text.substr(size / 2))
                                          : arena.keep(text);
      kept.emplace_back(view, std::move(text));
      total += size;
    }
    EXPECT_EQ(arena.used(), total);
    for (const auto& [view, text] : kept) ASSERT_EQ(view, text);
    arena.clear();
    EXPECT_EQ(arena.used(), 0u);
  }
  EXPECT_EQ(JsonProcessor::TextArena::next_block_size(0, 10), 1024u);
  EXPECT_EQ(JsonProcessor::TextArena::next_block_size(1024, 10), 2u * 1024);
  EXPECT_EQ(JsonProcessor::TextArena::next_block_size(4 * 1024, 10), 8u * 1024);
  EXPECT_EQ(JsonProcessor::TextArena::next_block_size(256 * 1024, 10), 256u * 1024);
  EXPECT_EQ(JsonProcessor::TextArena::next_block_size(8 * 1024, 1 << 20), 1u << 20);
}
