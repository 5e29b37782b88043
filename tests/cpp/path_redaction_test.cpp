#include "obo/path_redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_log_capture.h"
#include "common/debug_form.h"
#include "obo/redaction.h"
#include "pipeline/json_extract.h"
#include "pipeline/obo_stage.h"

namespace {

using vz::config::KeyGroup;
using vz::config::RedactionStrategy;
using vz::config::testing::LogCapture;
using vz::obo::apply_path_redactions;
using vz::obo::json_value_marker;
using vz::obo::OnRecordFailure;
using vz::obo::PathRedaction;

// Records for (path text, replacement) pairs, the path split at ".", the texts kept alive here.
struct Records {
  std::deque<std::string> texts;
  std::vector<PathRedaction> list;

  Records(std::initializer_list<std::pair<std::string, std::string>> items) {
    for (const auto& [path, replacement] : items) add(path, replacement);
  }
  void add(const std::string& path, const std::string& replacement) {
    PathRedaction r;
    std::string_view rest = texts.emplace_back(path);
    while (!rest.empty()) {
      const auto dot = rest.find('.');
      if (dot != 0) r.segments.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    r.replacement = texts.emplace_back(replacement);
    r.depth = r.segments.size();
    list.push_back(r);
  }
};

std::string redact(std::string_view doc, Records records, const RedactionStrategy& s = RedactionStrategy::by_nmers()) {
  auto out = apply_path_redactions(doc, records.list, s);
  return out ? *out : "error: " + out.error();
}

RedactionStrategy groups(std::vector<std::vector<std::string>> keys) {
  std::vector<KeyGroup> g;
  for (auto& k : keys) g.push_back(KeyGroup{std::move(k)});
  return RedactionStrategy::by_keys(std::move(g));
}

TEST(PathRedaction, NothingToDoReturnsTheInputUnread) {
  for (const auto& s : {RedactionStrategy::by_nmers(), RedactionStrategy::by_values()}) {
    EXPECT_EQ(redact("not json {", {}, s), "not json {");
  }
  // by_keys reads and writes even without records: compact, members sorted.
  EXPECT_EQ(redact(R"( { "b" : 1 , "a" : 2 } )", {}, RedactionStrategy::by_keys({})), R"({"a":2,"b":1})");
}

TEST(PathRedaction, ReaderAndWriter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"n":1.50,"m":-0.0,"e":1e20,"s":1.5e-7,"i":-12})", R"({"e":1e20,"i":-12,"m":-0.0,"n":1.5,"s":1.5e-7})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // the last of repeated names wins
      {R"({"big":123456789012345678901234567890,"neg":-99999999999999999999,"u":18446744073709551615})",
       R"({"big":123456789012345678901234567890,"neg":-99999999999999999999,"u":18446744073709551615})"},
      {"[\"q\\\"\\\\\\/\\u0001\\t\\u00e9\"]\r\n\t ", "[\"q\\\"\\\\/\\u0001\\t\xC3\xA9\"]"},
      {R"({"b":{"\u00e9":1,"z":2,"A":3}})", "{\"b\":{\"A\":3,\"z\":2,\"\xC3\xA9\":1}}"},  // byte order
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact(c.in, {}, RedactionStrategy::by_keys({})), c.out) << c.in;
  }
  // Escapes: a surrogate pair is one character; a tiny number reads as zero.
  EXPECT_EQ(redact(R"(["\ud83d\ude00",1e-400,-1e-400])", {}, RedactionStrategy::by_keys({})),
            "[\"\xF0\x9F\x98\x80\",0.0,-0.0]");
  struct Bad {
    std::string text, error;
  };
  const Bad bad[] = {
      {"{} x", "trailing characters after the value at byte 3"},
      {"{\"a\":}", "expected a value at byte 5"},
      {"", "unexpected end of input at byte 0"},
      {"[1,]", "expected a value at byte 3"},
      {"{\"a\":1}{}", "trailing characters after the value at byte 7"},
      {"[01]", "expected ',' or ']' at byte 2"},
      {"[1.]", "invalid number at byte 3"},
      {"[-]", "invalid number at byte 2"},
      {"[1e999]", "number out of range at byte 1"},
      {"[\"\\ud800\"]", "lone surrogate in an escape at byte 8"},
      {"[\"\\udc00\\ud800\"]", "lone surrogate in an escape at byte 8"},
      {"[\"a\xFF\"]", "invalid UTF-8 in a string at byte 3"},
      {"[\"a\nb\"]", "control character in a string at byte 3"},
      {"[\"\\x\"]", "invalid escape at byte 3"},
      {"{\"a\" 1}", "expected ':' at byte 5"},
      {"{1:1}", "expected a member name at byte 1"},
      {"[tru]", "invalid literal at byte 1"},
      {"[\"abc", "unterminated string at byte 5"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(redact(b.text, {}, RedactionStrategy::by_keys({})), "error: Failed to parse JSON: " + b.error) << b.text;
  }
  const auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(redact(nest(127), {}, RedactionStrategy::by_keys({})), nest(127));
  EXPECT_EQ(redact(nest(128), {}, RedactionStrategy::by_keys({})),
            "error: Failed to parse JSON: nesting deeper than 127 levels");
  // A string holding JSON obeys the same limit when a path runs through it.
  LogCapture logs;
  const std::string doc = nlohmann::json{{"p", nest(128)}}.dump();
  EXPECT_EQ(redact(doc, {{"p.0", "R"}}), doc);
  EXPECT_EQ(logs.messages_at(vz::log::Level::Warn),
            std::vector<std::string>{"Failed to apply redaction at path [\"p\", \"0\"]: Failed to parse nested JSON at "
                                     "'p': nesting deeper than 127 levels"});
}

TEST(PathRedaction, PathsIntoObjectsArraysAndStrings) {
  struct Case {
    const char* doc;
    Records records;
    const char* out;
  };
  const Case cases[] = {
      // A missing last key is added.
      {R"({"a":{}})", {{"a.b", "R"}}, R"({"a":{"b":"R"}})"},
      // Array elements by index; "+1" is element 1; "-1" and "" are keys.
      {R"({"l":[1,2,3]})", {{"l.0", "R"}, {"l.+1", "S"}}, R"({"l":["R","S",3]})"},
      {R"({"-1":1})", {{"-1", "R"}}, R"({"-1":"R"})"},
      // The longer path first, then the shorter replaces the whole member.
      {R"({"a":{"b":{"c":1}}})", {{"a.b", "X"}, {"a.b.c", "Y"}}, R"({"a":{"b":"X"}})"},
      // Through a string holding JSON: written back compact and sorted, the rest untouched.
      {R"({"p":"{\"s\": \"v\", \"a\": 1}","q":"{ \"x\" : 1 }"})", {{"p.s", "R"}},
       R"({"p":"{\"a\":1,\"s\":\"R\"}","q":"{ \"x\" : 1 }"})"},
      // Through an array element holding JSON, and strings nested in strings.
      {R"({"l":["{\"s\":1}"]})", {{"l.0.s", "R"}}, R"({"l":["{\"s\":\"R\"}"]})"},
      {R"({"p":"{\"q\":\"{\\\"r\\\":1,\\\"t\\\":2}\"}"})", {{"p.q.r", "A"}, {"p.q.t", "B"}},
       R"({"p":"{\"q\":\"{\\\"r\\\":\\\"A\\\",\\\"t\\\":\\\"B\\\"}\"}"})"},
      // A string replaced after a path ran through it: the replacement stands.
      {R"({"p":"{\"s\":1}"})", {{"p.s", "A"}, {"p", "B"}}, R"({"p":"B"})"},
      // Big integers elsewhere keep their digits.
      {R"({"n":100000000000000000000,"h":"x"})", {{"h", "R"}}, R"({"h":"R","n":100000000000000000000})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact(c.doc, c.records), c.out) << c.doc;
  }
}

TEST(PathRedaction, RecordsThatCannotBeAppliedAreSkippedWithAWarning) {
  struct Case {
    const char* doc;
    const char* path;
    const char* error;
    const char* strict_error = nullptr;  // where a record may not fail (values by kind and size); else the same
  };
  const Case cases[] = {
      {R"({"a":{}})", "a.b.c", "Key 'b' not found"},
      {R"({"a":{"0":1}})", "a.0", "Expected array for index '0', found non-array"},
      {R"({"l":[1]})", "l.1", "Array index 1 out of bounds (length 1)"},
      {R"({"l":[1]})", "l.x", "Expected object or array at 'x', found Array [Number(1)]",
       "Expected object or array at 'x', found Array(1 elements)"},
      {R"({"p":"not json"})", "p.s",
       "Failed to parse nested JSON at 'p': invalid literal at byte 0"},
      {R"({"l":["not json"]})", "l.0.s", "Expected object or array at 's', found String(\"not json\")",
       "Expected object or array at 's', found String(8 bytes)"},
      {R"({"n":5})", "n.x", "Key 'n' is neither a JSON string nor an object/array (found: Number(5))",
       "Key 'n' is neither a JSON string nor an object/array (found: Number)"},
      {R"({"n":123456789012345678901})", "n.x",
       "Key 'n' is neither a JSON string nor an object/array (found: Number(123456789012345678901))",
       "Key 'n' is neither a JSON string nor an object/array (found: Number)"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    Records records{{c.path, "R"}, {"ok", "K"}};
    const std::string failing = vz::debug_form(std::vector<std::string_view>(records.list[0].segments));
    auto expected = *vz::obo::read_json_document(c.doc);
    expected["ok"] = "K";
    EXPECT_EQ(redact(c.doc, records), vz::obo::write_json_compact(expected)) << c.path;
    EXPECT_EQ(logs.messages_at(vz::log::Level::Warn),
              std::vector<std::string>{"Failed to apply redaction at path " + failing + ": " + c.error});
    // In the failing mode the first such record of the caller ends the call.
    auto strict = apply_path_redactions(c.doc, Records{{c.path, "R"}}.list, RedactionStrategy::by_nmers(),
                                        OnRecordFailure::Fail);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(),
              "Failed to apply redaction at path " + failing + ": " + (c.strict_error ? c.strict_error : c.error));
  }
  // A record without segments.
  LogCapture logs;
  std::vector<PathRedaction> empty(1);
  EXPECT_EQ(*apply_path_redactions(R"({"a":1})", empty, RedactionStrategy::by_nmers()), R"({"a":1})");
  EXPECT_EQ(logs.messages_at(vz::log::Level::Warn),
            std::vector<std::string>{"Failed to apply redaction at path []: Empty path"});
}

TEST(PathRedaction, ByKeysRedactsTheGroupsKeysTogether) {
  // The caller's record of the same depth stays ahead, so its replacement is overwritten.
  EXPECT_EQ(redact(R"({"user":{"email":"a","phone":["1","2"],"x":3}})", {{"user.email", "R"}},
                   groups({{"email", "phone"}})),
            "{\"user\":{\"email\":\"" + json_value_marker(3) + "\",\"phone\":[\"" + json_value_marker(3) + "\",\"" +
                json_value_marker(3) + "\"],\"x\":3}}");
  // A group fires where a redacted key ends with one of its keys.
  EXPECT_EQ(redact(R"({"user":{"username":"ab","nick":null,"name":{}}})", {{"user.username", "R"}},
                   groups({{"username"}, {"name", "nick"}})),
            "{\"user\":{\"name\":{},\"nick\":\"" + json_value_marker(4) + "\",\"username\":\"" + json_value_marker(4) +
                "\"}}");
  // Object values are redacted member by member; at the root, trailing dots of member keys go.
  EXPECT_EQ(redact(R"({"k":{"b":true,"a.":[1]},"o":1})", {{"o", "R"}}, groups({{"o", "k"}})),
            "{\"k\":{\"a\":\"" + json_value_marker(3) + "\",\"a.\":[1],\"b\":\"" + json_value_marker(4) +
                "\"},\"o\":\"" + json_value_marker(1) + "\"}");
  // Markers already present fire their groups, with no record at all; they are marked again.
  const std::string old_marker = json_value_marker(5);
  EXPECT_EQ(redact(R"({"user":{"email":")" + old_marker + R"(","phone":"1"}})", {}, groups({{"email", "phone"}})),
            "{\"user\":{\"email\":\"" + json_value_marker(old_marker.size() + 2) + "\",\"phone\":\"" + json_value_marker(3) + "\"}}");
  // Keys outside every group and a by_keys without groups add nothing.
  EXPECT_EQ(redact(R"({"a":"x","b":"y"})", {{"a", "R"}}, groups({{"c", "b"}})), R"({"a":"R","b":"y"})");
  EXPECT_EQ(redact(R"({"a":"x","b":"y"})", {{"a", "R"}}, RedactionStrategy::by_keys({})), R"({"a":"R","b":"y"})");
}

TEST(PathRedaction, AFailedByKeysWalkSkipsOnlyThatGroup) {
  // The prefix p.inner runs into a string: the group's expansion is skipped with a warning, the
  // caller's record (through the string) still applies.
  LogCapture logs;
  EXPECT_EQ(redact(R"({"p":"{\"inner\":{\"email\":1}}","email":"e","phone":"f"})", {{"p.inner.email", "R"}},
                   groups({{"email", "phone"}})),
            R"({"email":"e","p":"{\"inner\":{\"email\":\"R\"}}","phone":"f"})");
  EXPECT_EQ(logs.messages_at(vz::log::Level::Warn),
            std::vector<std::string>{"by_keys expansion of group [\"email\", \"phone\"] at prefix 'p.inner' skipped: "
                                     "Cannot navigate through non-object/array at key 'inner'"});
}

TEST(PathRedaction, MarkerScanFindsKeysUnderTheirPrefix) {
  auto doc = nlohmann::json::parse(
      R"({"a":{"email":"!-REDACTED 3B VEVORAV-!","list":[{"email":"x !-REDACTED"}],"other":"!-REDACTED"},
          "5":["!-REDACTED"], "email":{"!-REDACTED":1}})");
  vz::obo::RedactedKeys prefixes;
  std::vector<std::string> path;
  vz::obo::scan_redaction_markers(doc, {KeyGroup{{"email", "5"}}}, path, prefixes);
  // Digit keys count as indices when the nearest key is sought; keys themselves are not examined.
  EXPECT_EQ(prefixes, (vz::obo::RedactedKeys{{"a", {"email"}}, {"a.list.0", {"email"}}}));
}

TEST(PathRedaction, RedactAtPathOnItsOwn) {
  auto doc = nlohmann::json::parse(R"({"p":"{\"b\":1,\"a\":[\"x\"]}"})");
  std::vector<std::string_view> path{"p", "a", "0"};
  ASSERT_TRUE(vz::obo::redact_at_path(doc, path, "R"));
  EXPECT_EQ(doc["p"], R"({"a":["R"],"b":1})");
  path = {"p", "c", "d"};
  EXPECT_EQ(vz::obo::redact_at_path(doc, path, "R").error(), "Key 'c' not found");
}

}  // namespace

// Strings holding JSON are read once per call however many records run through them: the result
// must be that of applying the records one by one, each reading and writing the strings again.
TEST(PathRedaction, NestedDocumentsReadOnceGiveTheSameResult) {
  const std::string doc =
      R"({"p":"{ \"a\" : {\"b\": \"{\\\"c\\\": 1, \\\"d\\\": [1, 2]}\"}, \"e\" : 2 }",)"
      R"("q":"{ \"keep\" : \"formatting\" }","r":["{ \"x\" : 1 }", "{ \"y\" : 2 }"]})";
  const std::vector<std::vector<std::pair<std::string, std::string>>> lists = {
      {{"p.a.b.c", "1"}, {"p.a.b.d.1", "2"}, {"p.e", "3"}},
      {{"p.a.b.c", "1"}, {"p.a.b", "2"}, {"p.a.b.d.0", "3"}},
      {{"p.a.b.c", "1"}, {"p", "2"}},
      {{"q.missing.x", "1"}, {"r.1.y", "2"}, {"r.0.z.w", "3"}},
      {{"p.a.b.zz.y", "1"}, {"p.a.b.c", "2"}, {"r.0", "3"}, {"r.0.x", "4"}},
  };
  for (const auto& list : lists) {
    Records records{};
    for (const auto& [path, replacement] : list) records.add(path, replacement);
    auto sorted = records.list;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.depth > b.depth; });
    auto expected = *vz::obo::read_json_document(doc);
    for (const auto& r : sorted) (void)vz::obo::redact_at_path(expected, r.segments, r.replacement);
    EXPECT_EQ(*apply_path_redactions(doc, records.list, RedactionStrategy::by_nmers()),
              vz::obo::write_json_compact(expected))
        << list.front().first;
  }
}

// A recorded path names every value its dots can reach: each run of segments may also be one key
// holding dots, where the document has such a key.
TEST(PathRedaction, DottedKeysAreNamedByTheirPath) {
  struct Case {
    const char* doc;
    const char* path;
    const char* out;
  };
  const Case cases[] = {
      // Both readings name a value: both are redacted.
      {R"({"user.secret":"S","user":{"secret":"S"}})", "user.secret", R"({"user":{"secret":"R"},"user.secret":"R"})"},
      // Only the dotted key exists.
      {R"({"user.secret":"S","x":1})", "user.secret", R"({"user.secret":"R","x":1})"},
      // A dotted key in the middle, at the end, and over three segments.
      {R"({"a":{"b.c":{"d":"S"}}})", "a.b.c.d", R"({"a":{"b.c":{"d":"R"}}})"},
      {R"({"a.b":{"c.d":"S"},"a":{"b":{"c":{"d":"S"}}}})", "a.b.c.d",
       R"({"a":{"b":{"c":{"d":"R"}}},"a.b":{"c.d":"R"}})"},
      {R"({"a.b.c":"S","a.b":{"c":"S"},"a":{"b.c":"S"}})", "a.b.c", R"({"a":{"b.c":"R"},"a.b":{"c":"R"},"a.b.c":"R"})"},
      // Through an array and through a string holding JSON.
      {R"({"l":[{"k.v":"S"}]})", "l.0.k.v", R"({"l":[{"k.v":"R"}]})"},
      {R"({"p.q":"{\"s.t\":\"S\",\"u\":1}"})", "p.q.s.t", R"({"p.q":"{\"s.t\":\"R\",\"u\":1}"})"},
      {R"({"p":"{\"s.t\":\"S\"}","q":1})", "p.s.t", R"({"p":"{\"s.t\":\"R\"}","q":1})"},
      // A key that only begins like the path names nothing.
      {R"({"user.secrets":"S","user":{}})", "user.secret", R"({"user":{"secret":"R"},"user.secrets":"S"})"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    EXPECT_EQ(redact(c.doc, Records{{c.path, "R"}}), c.out) << c.doc;
    EXPECT_TRUE(logs.messages_at(vz::log::Level::Warn).empty()) << c.doc;
    // A path that names a value in some reading is applied, also where a record may not fail.
    auto strict = apply_path_redactions(c.doc, Records{{c.path, "R"}}.list, RedactionStrategy::by_nmers(),
                                        OnRecordFailure::Fail);
    ASSERT_TRUE(strict.has_value()) << strict.error();
    EXPECT_EQ(*strict, c.out);
  }
}

// A record of a decided value is applied only where the readings of its path find that value as
// many times as it stood there, and adds no member; its errors give values by kind and size.
TEST(PathRedaction, DecidedValuesMustBeFoundWhereTheyStood) {
  struct Case {
    const char* doc;
    const char* path;
    const char* decided;
    std::size_t occurrences;
    const char* out;  // or the error after "Failed to apply redaction at path {}: "
  };
  const Case cases[] = {
      {R"({"a":"S","b":"T"})", "a", "S", 1, R"({"a":"R","b":"T"})"},
      {R"({"l":["x",{"k":"S"}]})", "l.1.k", "S", 1, R"({"l":["x",{"k":"R"}]})"},
      // Both readings hold the value, which stood there twice.
      {R"({"a.b":"S","a":{"b":"S"}})", "a.b", "S", 2, R"({"a":{"b":"R"},"a.b":"R"})"},
      // Another value at one reading is redacted too, but the value counts only where it is.
      {R"({"a.b":"S","a":{"b":"x"}})", "a.b", "S", 1, R"({"a":{"b":"R"},"a.b":"R"})"},
      // No member is added where a reading ends at a missing key.
      {R"({"a.b":"S","a":{}})", "a.b", "S", 1, R"({"a":{},"a.b":"R"})"},
      {R"({"a":{}})", "a.b", "S", 1, "Key 'b' not found"},
      // A character beyond the basic plane matches "uu" (how the run reads it written as an escaped
      // pair) and itself, whichever way it is written; a string holding a JSON string as the string held.
      {R"({"k":"\ud83d\ude00 S"})", "k", "uu S", 1, R"({"k":"R"})"},
      {"{\"k\":\"\U0001F600 S\"}", "k", "\U0001F600 S", 1, R"({"k":"R"})"},
      {"{\"k\":\"\U0001F600 S\"}", "k", "uu S", 1, R"({"k":"R"})"},
      {R"({"t":"\"\ud83d\ude00 S\""})", "t", "uu S", 1, R"({"t":"R"})"},
      {R"({"t":"\"\\ud83d\\ude00 S\""})", "t", "\U0001F600 S", 1, R"({"t":"R"})"},
      {R"({"uu":"x","\ud83d\ude00":"S"})", "uu", "S", 1,
       "The decided value stood at the path 1 times and was found there 0 times"},
      {R"({"t":"\"S\""})", "t", "S", 1, R"({"t":"R"})"},
      // Found fewer times than it stood: a repeated key keeps one, an object's digit key is no index.
      {R"({"a":"S","a":"S"})", "a", "S", 2, "The decided value stood at the path 2 times and was found there 1 times"},
      {R"({"a":{"0":"S"},"a.0":"x"})", "a.0", "S", 1, "Expected array for index '0', found non-array"},
      {R"({"a.b":"S","a":{"b":"S"}})", "a.b", "S", 3,
       "The decided value stood at the path 3 times and was found there 2 times"},
      {R"({"l":["not json"]})", "l.0.s", "S", 1, "Expected object or array at 's', found String(8 bytes)"},
      {R"({"n":5})", "n.x", "S", 1, "Key 'n' is neither a JSON string nor an object/array (found: Number)"},
  };
  for (const Case& c : cases) {
    Records records{{c.path, "R"}};
    records.list[0].decided = c.decided;
    records.list[0].occurrences = c.occurrences;
    const std::string failing = vz::debug_form(std::vector<std::string_view>(records.list[0].segments));
    auto out = apply_path_redactions(c.doc, records.list, RedactionStrategy::by_nmers(), OnRecordFailure::Fail);
    const std::string expected = std::string(c.out).starts_with("{")
                                     ? c.out
                                     : "Failed to apply redaction at path " + failing + ": " + c.out;
    EXPECT_EQ(out ? *out : out.error(), expected) << c.doc;
  }
}

// Objects nested 100 deep, each with the keys "k" (the next level) and "k.k": a path of 100
// segments "k" has 2^99 ways of reading its dots, of which the walk, guided by the keys the
// document has, follows a few hundred. Two of them name a value: the innermost one, and the
// "k.k" of the level two from the bottom.
TEST(PathRedaction, ManyReadingsStayBoundedByTheDocument) {
  constexpr int kLevels = 100;
  auto nested = [](const std::string& innermost, const std::string& second_to_last) {
    std::string doc = "\"" + innermost + "\"";
    for (int level = kLevels - 1; level >= 0; --level) {
      const std::string side = level == kLevels - 2 ? second_to_last : "S";
      doc = "{\"k\":" + doc + ",\"k.k\":\"" + side + "\"}";
    }
    return doc;
  };
  std::string path = "k";
  for (int i = 1; i < kLevels; ++i) path += ".k";
  EXPECT_EQ(redact(nested("S", "S"), Records{{path, "R"}}), nested("R", "R"));
}

namespace {

// A call with denied texts (and a reading of strings: "\q" reads as "D", so that "\qENIED" reads
// as a denied text although the string does not hold it).
tl::expected<std::string, std::string> hide(std::string_view doc, const RedactionStrategy& s,
                                            std::vector<std::string_view> denied, Records records = {}) {
  vz::obo::DocumentHiding hiding;
  hiding.denied = std::move(denied);
  hiding.readings = [](std::string_view v) -> std::vector<std::string> {
    std::string read(v);
    for (std::size_t at; (at = read.find("\\q")) != std::string::npos;) read.replace(at, 2, "D");
    if (read == v) return {};
    return {read};
  };
  hiding.members_by_length = true;
  return apply_path_redactions(doc, records.list, s, OnRecordFailure::Fail, hiding);
}

std::string chunk(std::size_t n) { return vz::obo::redaction_marker(n); }

}  // namespace

// A denied text is hidden wherever it stands in a string, in values and member names, also inside
// strings that hold JSON (with escapes that spell it only there) and strings that read as it: by
// n-mers each occurrence becomes a marker, by values or keys the whole string. Markers already in a
// string stay as they are; a member name hidden must leave its object's names distinct.
TEST(PathRedaction, DeniedTextsAreHiddenWherever) {
  const RedactionStrategy by_nmers = RedactionStrategy::by_nmers(), by_values = RedactionStrategy::by_values();
  struct Case {
    std::string doc;
    std::string by_nmers, by_values;  // results, or "error: ..."
  };
  const std::string m6 = chunk(6);
  const std::string held = R"({"DENIED":1,")" + m6 + R"(":"\u0041"})";
  const auto value = [](std::size_t n) { return json_value_marker(n); };
  const Case cases[] = {
      // Nothing denied in it: the document comes back compact, as it would with records.
      {R"({"b": 1, "a": "clear"})", R"({"a":"clear","b":1})", R"({"a":"clear","b":1})"},
      {R"({"a":"x DENIED y DENIED","l":[["DENIED"]]})",
       R"({"a":"x )" + m6 + " y " + m6 + R"(","l":[[")" + m6 + R"("]]})",
       R"({"a":")" + value(17) + R"(","l":[[")" + value(6) + R"("]]})"},
      // Overlapping occurrences of two texts join; a marker that stands alone keeps its count.
      {R"({"a":"DENIEDENIED","b":")" + chunk(99) + R"(DENIED"})",
       R"({"a":")" + chunk(11) + R"(","b":")" + chunk(99) + m6 + R"("})",
       R"({"a":")" + value(11) + R"(","b":")" + value(chunk(99).size() + 6) + R"("})"},
      // Member names, nested ones too.
      {R"({"DENIED":1,"o":{"k DENIED":[2]}})", R"({")" + m6 + R"(":1,"o":{"k )" + m6 + R"(":[2]}})",
       R"({")" + value(6) + R"(":1,"o":{")" + value(8) + R"(":[2]}})"},
      // Names that become one: the document cannot be written.
      {R"({"x DENIED":1,"y DENIED":2})", R"({"x )" + m6 + R"(":1,"y )" + m6 + R"(":2})",
       "error: Member names that hold redacted text would repeat a name of their object"},
      {R"({"DENIED":1,")" + value(6) + R"(":2})", R"({")" + m6 + R"(":1,")" + value(6) + R"(":2})",
       "error: Member names that hold redacted text would repeat a name of their object"},
      // A string holding JSON whose escapes spell the text inside it; and one that only reads as it.
      {R"({"s":"{\"k\":\"DENI\\u0045D\",\"j\":1}"})", R"({"s":"{\"j\":1,\"k\":\")" + m6 + R"(\"}"})",
       R"({"s":")" + value(25) + R"("})"},
      {R"({"s":"x \\qENIED"})", R"({"s":")" + value(9) + R"("})", R"({"s":")" + value(9) + R"("})"},
      // Names inside a string holding JSON that would repeat: the string is hidden whole.
      {vz::obo::write_json_compact({{"s", held}}), R"({"s":")" + value(held.size()) + R"("})",
       R"({"s":")" + value(held.size()) + R"("})"},
      // The document itself a string.
      {R"("DENIED!")", "\"" + m6 + "!\"", "\"" + value(7) + "\""},
  };
  for (const Case& c : cases) {
    for (const auto& [strategy, expected] : {std::pair{&by_nmers, &c.by_nmers}, std::pair{&by_values, &c.by_values}}) {
      auto out = hide(c.doc, *strategy, {"DENIED", "DENIE"});
      EXPECT_EQ(out ? *out : "error: " + out.error(), *expected) << c.doc;
    }
  }
  // By keys, a value hidden so fires the groups of its key; values marked already stay as they are.
  EXPECT_EQ(*hide(R"({"u":{"email":"DENIED","phone":"555","fax":"x"},"v":{"email":"DENIED","phone":"x DENIED"}})",
                  groups({{"email", "phone"}}), {"DENIED"}),
            R"({"u":{"email":")" + value(6) + R"(","fax":"x","phone":")" + value(5) + R"("},"v":{"email":")" +
                value(6) + R"(","phone":")" + value(8) + R"("}})");
  // Also below a member name hidden so.
  EXPECT_EQ(*hide(R"({"o DENIED":{"email":"DENIED","phone":"1"}})", groups({{"email", "phone"}}), {"DENIED"}),
            R"({")" + value(8) + R"(":{"email":")" + value(6) + R"(","phone":")" + value(3) + R"("}})");
  // With records: theirs are applied first; what they leave in clear is hidden after.
  EXPECT_EQ(*hide(R"({"a":"DENIED","b":"more DENIED"})", by_nmers, {"DENIED"}, Records{{"a", chunk(6)}}),
            R"({"a":")" + m6 + R"(","b":"more )" + m6 + R"("})");
}

// Where members are named by length, error texts and warnings give a path's members by position
// and length and values by kind and size; debug records keep their texts.
TEST(PathRedaction, MembersNamedByLengthKeepTheirTextsToDebug) {
  struct Case {
    const char* doc;
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {R"({"secret":{}})", "secret.b.c", "Key #1 (1 bytes) not found"},
      {R"({"a":{"secret":1}})", "a.0", "Expected array for index #1 (1 bytes), found non-array"},
      {R"({"l":[1]})", "l.12", "Array index #1 (2 bytes) out of bounds (length 1)"},
      {R"({"l":[1]})", "l.secret", "Expected object or array at #1 (6 bytes), found Array(1 elements)"},
      {R"({"secret":"not json"})", "secret.s", "Failed to parse nested JSON at #0 (6 bytes): invalid literal at byte 0"},
      {R"({"secret":5})", "secret.x", "Key #0 (6 bytes) is neither a JSON string nor an object/array (found: Number)"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    Records records{{c.path, "R"}};
    vz::obo::DocumentHiding hiding;
    hiding.members_by_length = true;
    auto out = apply_path_redactions(c.doc, records.list, RedactionStrategy::by_nmers(), OnRecordFailure::Fail, hiding);
    ASSERT_FALSE(out.has_value()) << c.doc;
    std::vector<std::string_view> segments = records.list[0].segments;
    std::string by_length = "[";
    for (std::size_t i = 0; i < segments.size(); ++i) {
      by_length += (i ? ", #" : "#") + std::to_string(i) + " (" + std::to_string(segments[i].size()) + " bytes)";
    }
    EXPECT_EQ(out.error(), "Failed to apply redaction at path " + by_length + "]: " + c.error);
    const auto debug = logs.messages_at(vz::log::Level::Debug);
    const std::string worded = "Failed to apply redaction at path " + vz::debug_form(segments) + ": ";
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [&](const std::string& m) { return m.starts_with(worded); }))
        << c.doc;
  }
  // The warnings of records that may fail, and of a group whose walk fails.
  LogCapture logs;
  vz::obo::DocumentHiding hiding;
  hiding.members_by_length = true;
  Records records{{"secret.x.y", "R"}};
  auto out = apply_path_redactions(R"({"secret":{},"p.q":{"email":")" + json_value_marker(1) + R"("}})",
                                   records.list, groups({{"email"}}), OnRecordFailure::Skip, hiding);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(logs.messages_at(vz::log::Level::Warn),
            (std::vector<std::string>{
                "by_keys expansion of group [\"email\"] at prefix [#0 (1 bytes), #1 (1 bytes)] skipped: Key #0 (1 bytes) "
                "not found in object",
                "Failed to apply redaction at path [#0 (6 bytes), #1 (1 bytes), #2 (1 bytes)]: Key #1 (1 bytes) not found"}));
}

namespace {

// `s` as the run reads a value that writes every character beyond the basic plane as an escaped
// pair of surrogates: each as "uu".
std::string escaped_pairs_read(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0xF0) {
      out += "uu";
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Copies of `told` the run reads as it: exact, with a tab for its first space, with a curly
// apostrophe for its first one.
std::vector<std::string> copies_of(const std::string& told) {
  std::vector<std::string> copies = {told};
  if (const auto space = told.find(' '); space != std::string::npos) copies.push_back(std::string(told).replace(space, 1, "\t"));
  if (const auto quote = told.find('\''); quote != std::string::npos) copies.push_back(std::string(told).replace(quote, 1, "\u2019"));
  return copies;
}

}  // namespace

// A copy of a denied text in another string is hidden whichever way the value decided on and the
// copy write the characters beyond the basic plane they hold, also where the normaliser changes
// such a character (U+2F800 becomes U+4E3D, U+1D15E two characters) or a mark after it joins the
// "uu" it reads as: random texts of such characters, combining marks, compatibility characters and
// what the normaliser rewrites ("/a_", tabs, a curly apostrophe), each copy read as the run reads it.
TEST(PathRedaction, CopiesOfDeniedTextsAreHiddenHoweverTheyWriteCharactersBeyondTheBasicPlane) {
  const std::vector<std::string> pieces = {
      "Don't ", "tell ", "code ", "u", " ", "e", "\u00e9", "e\u0301", "\u0301", "\u0302", "\u0308", "\u0323",
      "\U0001F600", "\U0002F800", "\U0002F801", "\U0001D15E", "\U0001D15F", "\U0001D465", "\U0010FFFF",
      "\U0001F1E9\U0001F1EA", "\U0001F469\u200D\U0001F469", "\u4E3D", "\uFB01", "\u212B", "\u2126", "/a_",
      "\u00C5", "'", "\t"};
  std::mt19937 rng(58);
  const RedactionStrategy by_values = RedactionStrategy::by_values();
  int checked = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string told;
    const int n = 2 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) told += pieces[rng() % pieces.size()];
    told += " for the northern facility";
    for (const bool escaped : {false, true}) {
      const std::string denied(vz::pipeline::take_json_string(escaped ? escaped_pairs_read(told) : told, {}, false).text());
      const std::optional<std::string> read = vz::pipeline::uu_reading(denied);
      std::vector<std::string_view> texts = {denied};
      if (read && *read != denied) texts.push_back(*read);
      std::sort(texts.begin(), texts.end(), [](auto a, auto b) { return a.size() > b.size(); });
      for (const std::string& copy : copies_of(told)) {
        vz::obo::DocumentHiding hiding;
        hiding.denied = texts;
        hiding.readings = vz::pipeline::string_readings;
        const std::string value = "Note: " + copy;
        const std::string doc = nlohmann::json{{"k", value}}.dump();
        const auto out = apply_path_redactions(doc, {}, by_values, OnRecordFailure::Fail, hiding);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(*out, nlohmann::json({{"k", json_value_marker(value.size())}}).dump())
            << vz::quoted(told) << (escaped ? " escaped" : " as itself") << ", copy " << vz::quoted(copy);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 8000);
}

namespace {

// The denied texts of a value the run read as `read`, cut into chunks at `cuts` (ascending byte
// offsets at character boundaries): each chunk as it is and in its "uu" form, as the run lists them.
void add_chunks(std::string_view read, const std::vector<std::size_t>& cuts, std::deque<std::string>& texts) {
  std::size_t from = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    const std::size_t to = k < cuts.size() ? cuts[k] : read.size();
    if (to <= from) continue;
    const std::string chunk(read.substr(from, to - from));
    from = to;
    if (std::find(texts.begin(), texts.end(), chunk) == texts.end()) texts.push_back(chunk);
    const std::optional<std::string> uu = vz::pipeline::uu_reading(chunk);
    if (uu && !uu->empty() && std::find(texts.begin(), texts.end(), *uu) == texts.end()) texts.push_back(*uu);
  }
}

// A random cut of `read` at a character boundary, inside it.
std::vector<std::size_t> random_cuts(std::string_view read, std::mt19937& rng, int count) {
  std::vector<std::size_t> bounds;
  for (std::size_t i = 1; i < read.size(); ++i) {
    if ((static_cast<unsigned char>(read[i]) & 0xC0) != 0x80) bounds.push_back(i);
  }
  std::vector<std::size_t> cuts;
  for (int k = 0; k < count && !bounds.empty(); ++k) cuts.push_back(bounds[rng() % bounds.size()]);
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

// What a string of the output shows: without its markers, white space, and the "/" and "_" that
// the normaliser drops from "/a_" before a letter.
std::string shown(std::string s) {
  for (const std::string head : {" !-REDACTED ", "!-REDACTED "}) {
    for (std::size_t at; (at = s.find(head)) != std::string::npos;) {
      const std::size_t end = s.find("-!", at);
      s.erase(at, end + 2 - at);
    }
  }
  std::erase_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '/' || c == '_'; });
  return s;
}

}  // namespace

// Every chunk of a copy that the run reads as the decided text is hidden, wherever the chunks of
// the decided text are cut (between a character and the mark after it, at the "/" of "/a_"),
// whether the run decided the text written one way or both ways, by n-mers (each byte of the copy
// behind a marker, or the string whole) as by values and keys (the string whole).
TEST(PathRedaction, EveryChunkOfACopyIsHiddenWhereverTheChunksAreCut) {
  const std::vector<std::string> pieces = {
      "Don't ", "tell ", "code ", "u", " ", "e", "\u00e9", "e\u0301", "\u0301", "\u0302", "\u0308",
      "\U0001F600", "\U0002F800", "\U0001D15E", "\U0001D465", "\U00020000", "\u4E3D", "\uFB01", "\u2126", "/a_",
      "'", "\t"};
  std::mt19937 rng(63);
  const RedactionStrategy strategies[] = {RedactionStrategy::by_nmers(), groups({{"email"}}),
                                          RedactionStrategy::by_values()};
  int checked = 0, missed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string told;
    const int n = 2 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) told += pieces[rng() % pieces.size()];
    told += " for the northern facility";
    const int ways = static_cast<int>(rng() % 3);  // as itself, escaped, both
    std::deque<std::string> owned;
    for (const bool escaped : {false, true}) {
      if (ways != 2 && escaped != (ways == 1)) continue;
      const std::string read(
          vz::pipeline::take_json_string(escaped ? escaped_pairs_read(told) : told, {}, false).text());
      add_chunks(read, random_cuts(read, rng, 1 + static_cast<int>(rng() % 2)), owned);
    }
    std::vector<std::string_view> texts(owned.begin(), owned.end());
    std::sort(texts.begin(), texts.end(),
              [](auto a, auto b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    std::vector<std::string> copies = copies_of(told);
    {  // every space a tab, every apostrophe curly: no chunk stands in the copy as it is
      std::string all;
      for (char c : told) {
        if (c == ' ') all += '\t';
        else if (c == '\'') all += "\u2019";
        else all += c;
      }
      copies.push_back(all);
    }
    for (const std::string& copy : copies) {
      for (const bool as_name : {false, true}) {
        for (const RedactionStrategy& strategy : strategies) {
          vz::obo::DocumentHiding hiding;
          hiding.denied = texts;
          hiding.readings = vz::pipeline::string_readings;
          hiding.same_text = vz::pipeline::uu_reading;
          const std::string note = "[*] " + copy;
          const nlohmann::json doc = as_name ? nlohmann::json{{note, 1}} : nlohmann::json{{"k", note}};
          const auto out = apply_path_redactions(doc.dump(), {}, strategy, OnRecordFailure::Fail, hiding);
          ASSERT_TRUE(out.has_value()) << out.error();
          const nlohmann::json got = nlohmann::json::parse(*out);
          const std::string s = as_name ? got.begin().key() : got["k"].get<std::string>();
          const bool whole = s == json_value_marker(note.size());
          const bool ok = strategy.kind == RedactionStrategy::Kind::ByNmers ? whole || shown(s) == "[*]" : whole;
          ++checked;
          if (!ok) {
            ++missed;
            if (missed <= 10) {
              ADD_FAILURE() << vz::quoted(told) << " ways " << ways << ", copy " << vz::quoted(copy)
                            << (as_name ? " as a name" : " in a value") << ", " << vz::config::debug_form(strategy)
                            << ": " << vz::quoted(s) << "\n  denied: " << vz::debug_form(texts);
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(missed, 0) << "of " << checked;
}
