/*
 * Checks how a text's format is detected and how the JSON, YAML, TOML and XML readers turn a
 * document into pairs of path and text. The flattening readers take the text, a minimum length and
 * a depth for parsing nested strings; they give entries with a format number, or an error with a
 * format name and a message. Detection is tested first, then the readers' path rules and refusals.
 * The last two tests hold the YAML fast path for plain scalars against the YAML library on seeded
 * random texts, under both scans, so that the shortcut cannot change a result.
 */
#include "content_typer/structured.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "both_scans.h"
#include <yaml-cpp/yaml.h>

#include <random>

using namespace vz::content_typer;

namespace {

// Drops the order of the entries, so a test that uses it checks content alone. The map keeps one
// of two equal paths, so a duplicate would go unseen; tests where order or duplicates matter
// compare FlatEntries directly.
std::map<std::string, std::string> as_map(const FlatEntries& e) { return {e.begin(), e.end()}; }

TEST(StructuredDetect, Kinds) {
  // Neighbouring rows mark the borders between kinds. A declaration or doctype gives
  // application/xml, a bare element text/xml. [1] can be a TOML table header and is taken as one,
  // while [] and [1, 2, 3] cannot be and are JSON. One "key: value" line is too little for YAML
  // unless --- leads it; two are enough.
  const std::tuple<const char*, StructuredKind, const char*> cases[] = {
      {"", StructuredKind::None, ""},
      {" \n\t\xE2\x80\x83", StructuredKind::None, ""},
      {"   <root/>", StructuredKind::Xml, "text/xml"},
      {"<?xml version=\"1.0\"?><a/>", StructuredKind::Xml, "application/xml"},
      {"<!DOCTYPE html><html/>", StructuredKind::Xml, "application/xml"},
      {"[server]\nport = 1", StructuredKind::Toml, "application/toml"},
      {"[1, 2, 3]", StructuredKind::Json, "application/json"},
      {"[]", StructuredKind::Json, "application/json"},
      {"[1]", StructuredKind::Toml, "application/toml"},
      {"[\"a\"]", StructuredKind::Json, "application/json"},
      {"{\"@context\": \"x\"}", StructuredKind::JsonLd, "application/ld+json"},
      {"{\"a\": 1}", StructuredKind::Json, "application/json"},
      {"---\na: 1", StructuredKind::Yaml, "application/yaml"},
      {"name = \"x\"", StructuredKind::Toml, "application/toml"},
      {"\"quoted-key\" = 1", StructuredKind::Toml, "application/toml"},
      {".field = 1", StructuredKind::None, ""},
      {"a: b\nc: d", StructuredKind::Yaml, "application/yaml"},
      {"a: b", StructuredKind::None, ""},
      {"x = a: b\nk: v", StructuredKind::None, ""},  // the assignment line holds ": "
      {". = parse_json!(.message)\ndel(.tmp)", StructuredKind::Vrl, "text/x-vrl"},
      {"del(.tmp)", StructuredKind::None, ""},
      {"plain words only", StructuredKind::None, ""},
  };
  for (const auto& [text, kind, mime] : cases) {
    StructuredFormat f = detect_structured_format(text);
    EXPECT_EQ(f.kind, kind) << text;
    EXPECT_EQ(f.mime, mime) << text;
  }
  // Here "@context" comes after more than 520 characters, and the answer is plain Json, unlike the
  // short row in the table: a late key does not make a text JSON-LD.
  std::string late = "{\"pad\": \"" + std::string(520, 'x') + "\", \"@context\": 1}";
  EXPECT_EQ(detect_structured_format(late).kind, StructuredKind::Json);
}

TEST(StructuredParse, FlatteningRules) {
  // With a minimum of 6, "hello world" stays although its path a.b has only 3 characters, while
  // ab, q and z go: both their paths and their values are shorter than 6.
  auto r = parse_json_text(R"({"a": {"b": "hello world"}, "ab": 12, "list": ["eleven char"], "q": 1.5, "z": true})", 6, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, 0);
  EXPECT_EQ(as_map(r->entries), (std::map<std::string, std::string>{{"a.b", "hello world"}, {"list.0", "eleven char"}}));
  r = parse_json_text(R"({"quantity": 1.5, "approved": true, "big": 1e20, "n": null})", 1, 3);
  ASSERT_TRUE(r);
  // Numbers, booleans and null become their JSON text. 1e20 is expected without the plus sign that
  // nlohmann's own dump would put in the exponent.
  EXPECT_EQ(as_map(r->entries), (std::map<std::string, std::string>{
                                    {"quantity", "1.5"}, {"approved", "true"}, {"big", "1e20"}, {"n", "null"}}));
  // The root has an empty path, and the dot is still put before the index, hence ".0" rather than
  // "0".
  r = parse_json_text(R"(["eleven char"])", 6, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries, (FlatEntries{{".0", "eleven char"}}));
  // JSON inside a string is opened up while the depth lasts; the path keeps its first place.
  const char* nested = R"({"outer": "{\"k\": \"inner value\"}"})";
  r = parse_json_text(nested, 6, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries, (FlatEntries{{"outer", "{\"k\": \"inner value\"}"}, {"outer.k", "inner value"}}));
  // Depth 0 leaves the same string closed, so outer.k is missing and only the raw text remains.
  r = parse_json_text(nested, 6, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries, (FlatEntries{{"outer", "{\"k\": \"inner value\"}"}}));
  // A string holding a JSON string: the inner value replaces the outer under the same path.
  r = parse_json_text(R"({"s": "\"inner text\""})", 1, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries, (FlatEntries{{"s", "inner text"}}));
}

TEST(StructuredParse, DocumentMarkersSplitValues) {
  auto r = parse_json_text(R"({"x": "<doc> first </doc>\n<doc>second</doc>", "y": "<doc>  </doc>"})", 1, 0);
  ASSERT_TRUE(r);
  // The first piece keeps the bare path and the second gets the suffix for index 1. Pieces are
  // trimmed, and y, blank inside its markers, yields no entry at all.
  EXPECT_EQ(r->entries, (FlatEntries{{"x", "first"}, {"x.doc_1", "second"}}));
}

// Texts that fail at their first characters are read only that far, with the reader's own error.
TEST(StructuredParse, JsonErrorsOfProseAreTheReadersOwn) {
  const std::string long_tail(100000, 'x');
  for (std::string text : {"lorem ipsum", "  the end", "nul", "f", "\xC3\xA9t\xC3\xA9", "}", "tru", "truex",
                           "\n\r\t x", "true story", "null and void", "[1, 2", ""}) {
    // Each text runs alone, where "tru" ends in mid-word, and with the tail, where it goes on as
    // "truxxx", so stopping early must not change the outcome in either case.
    for (const std::string& t : {text, text + long_tail}) {
      auto r = parse_json_text(t, 1, 3);
      auto reference = vz::parse_json(t);
      // Success must match before the messages are compared, since error() may be read only on a
      // failed result.
      ASSERT_EQ(static_cast<bool>(r), static_cast<bool>(reference)) << t.substr(0, 20);
      if (!r) {
        EXPECT_EQ(r.error().message, reference.error()) << t.substr(0, 20);
      }
    }
  }
}

TEST(StructuredParse, ReaderChoiceAndErrors) {
  // The MIME type picks the reader here, so the error names json. With text/plain below no reader
  // is named, and a text that none accepts gets the joint message under "unknown".
  auto r = parse_structured_text("not json", "application/ld+json", 6, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().format, "json");
  r = parse_structured_text("a: [\nb", "text/plain", 6, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().format, "unknown");
  EXPECT_EQ(r.error().message, "Data is not valid JSON, XML, YAML, or TOML");
  r = parse_structured_text("[server]\nhost = \"example.org\"", "text/plain", 6, 3);
  ASSERT_TRUE(r);
  // The format number is part of the result: 0 in the JSON test, 2 in the XML test and 4 for TOML
  // here.
  EXPECT_EQ(r->format, 4);
  EXPECT_EQ(r->entries, (FlatEntries{{"server.host", "example.org"}}));
  // A stream of two YAML documents is refused, not cut down to its first.
  r = yaml_to_json("a: 1\n---\nb: 2\n", 1, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().format, "yaml");
  auto toml = toml_to_json("a = [", 1, 3);
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().format, "toml");
  // Only the position is looked for, so the rest of the message may change freely.
  EXPECT_NE(toml.error().message.find("line 1"), std::string::npos);
  EXPECT_EQ(xml_to_json("plain", 1, 3).error().format, "xml");
}

TEST(StructuredParse, TomlDateTimesAndTypes) {
  // A date-time becomes an object with one marker key, which is why the path gains a second part,
  // while its text keeps the fraction and offset as written. JSON has no NaN, so nan turns into
  // null.
  auto r = toml_to_json("when = 1979-05-27T07:32:00.5-07:00\nday = 1979-05-27\nn = 42\nf = nan\n", 1, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(as_map(r->entries), (std::map<std::string, std::string>{
                                    {"when.$__toml_private_datetime", "1979-05-27T07:32:00.5-07:00"},
                                    {"day.$__toml_private_datetime", "1979-05-27"},
                                    {"n", "42"},
                                    {"f", "null"}}));
  // The date-time is a string: only its own length counts.
  r = toml_to_json("w = 1979-05-27T07:32:00Z", 20, 3);
  ASSERT_TRUE(r);
  // The text is exactly 20 characters long, so the minimum of 20 is inclusive.
  EXPECT_EQ(r->entries, (FlatEntries{{"w.$__toml_private_datetime", "1979-05-27T07:32:00Z"}}));
}

TEST(StructuredParse, XmlMapping) {
  // Attributes get an @ before their name, repeated siblings turn into an array with indexes, and
  // an element that occurs once has no index. Text is trimmed at both ends.
  auto r = xml_to_json("<order id=\"A-17\"><item>first item</item><item>second item</item><note>  kept text </note></order>",
                       1, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, 2);
  EXPECT_EQ(as_map(r->entries), (std::map<std::string, std::string>{{"order.@id", "A-17"},
                                                                    {"order.item.0", "first item"},
                                                                    {"order.item.1", "second item"},
                                                                    {"order.note", "kept text"}}));
  std::string deep;
  // The tags balance, so it is the depth of 200 elements that has to be refused, not broken
  // markup.
  for (int i = 0; i < 200; ++i) deep += "<a>";
  for (int i = 0; i < 200; ++i) deep += "</a>";
  EXPECT_FALSE(xml_to_json(deep, 1, 3));
}

TEST(StructuredParse, YamlAnchorsMergeKeysAndBounds) {
  // The merge brings host into site, but the port written there, 8080, wins over the merged 80.
  // The << key itself leaves no entry.
  auto r = yaml_to_json("base: &b {host: example.org, port: 80}\nsite:\n  <<: *b\n  port: 8080\n", 1, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(as_map(r->entries), (std::map<std::string, std::string>{{"base.host", "example.org"},
                                                                    {"base.port", "80"},
                                                                    {"site.host", "example.org"},
                                                                    {"site.port", "8080"}}));
  // Nine levels of ten aliases each: a billion leaves, refused rather than expanded.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each line names the previous anchor ten times, as in b: &b [*a,*a,...]. The text stays tiny
  // while the leaves grow from 10 at a to 100 at b and 10^9 at i.
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + std::string(1, c) + " [";
    for (int i = 0; i < 10; ++i) laughs += (i ? ",*" : "*") + prev;
    laughs += "]\n";
  }
  auto bomb = yaml_to_json(laughs, 1, 3);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().format, "yaml");
  // A flow entry outside any flow collection makes the parser emit empty nodes without end: the
  // event budget stops it.
  for (const char* text : {", x", "---\n, \xC3\xB2", "a: &a [1, *a]"}) {
    // In the third text the anchor a holds an alias to itself, so expanding it would never end.
    auto r = yaml_to_json(text, 1, 3);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().format, "yaml");
  }
  auto typed = read_yaml("a: 0x1F\nb: 1.5e3\nc: ~\nd: \"7\"\ne: True\n");
  ASSERT_TRUE(typed);
  // nlohmann compares integers and floats by value, so this proves 0x1F is 31 and 1.5e3 is 1500,
  // but not which number type holds them. The quoted "7" must stay a string.
  EXPECT_EQ(*typed, nlohmann::json::parse(R"({"a": 31, "b": 1500.0, "c": null, "d": "7", "e": true})"));
}

// The plain-scalar fast path answers only where the YAML library reads one scalar with the same text.
TEST(StructuredParse, YamlPlainScalarFastPathAgreesWithTheLibrary) {
  vz::test::with_both_scans([&] {
    const std::vector<std::string> tokens = {
        "word", "lorem", "ipsum,", "a,b", "[x]", "{y}", "C#", "x:y", "'q'", "\"d\"", "&a", "*b", "!t", "-", "- item",
        "  ", "\n", "\n\n", "\n   indented", "100%", "@at", "`tick`", "...", "---", "key: v", "# c", "a #b", "\xC3\xA9",
        "\t", "\r\n", "? q", "|", ">", "2024", "true", "<<", "%", "=", ":", "x: ", "end.", "1.5", "~"};
    // Seeded inside the body, so each scan gets the same texts and a failure can be repeated.
    std::mt19937 rng(7);
    int fast = 0;
    for (int round = 0; round < 4000; ++round) {
      std::string text;
      // Mostly short texts; every fourth long enough to cross several 32-byte blocks.
      const int n = 1 + static_cast<int>(rng() % (round % 4 == 0 ? 80 : 12));
      for (int i = 0; i < n; ++i) {
        if (i) text += (rng() % 3 == 0) ? "\n" : " ";
        text += tokens[rng() % tokens.size()];
      }
      // An empty result means the fast path declined, which is allowed for any text here; only its
      // answers are checked.
      auto folded = yaml_plain_scalar(text);
      if (!folded) continue;
      ++fast;
      YAML::Node node;
      ASSERT_NO_THROW(node = YAML::Load(text)) << text;
      if (node.IsNull()) {  // "~", "null" and the like: the same value through the scalar's resolution
        EXPECT_TRUE(read_yaml(text)->is_null()) << text;
        continue;
      }
      ASSERT_TRUE(node.IsScalar()) << text;
      EXPECT_EQ(node.Scalar(), *folded) << text;
    }
    // Without this floor, a fast path that declined everything would pass the test.
    EXPECT_GT(fast, 200);
  });
}

// The fast path against the library over texts rich in white space and control characters: where
// the fast path answers, the library reads one document with the same value. The common shapes of
// such text are answered by the fast path.
TEST(StructuredParse, YamlPlainScalarFastPathTakesTabsAndCarriageReturnsAsTheLibraryDoes) {
  const std::vector<std::string> shapes = {
      "The shipment\tleft the harbour\non monday\tand reached port.",  // prose with tabs
      "name\tcount\tcity\nharbour\t17\tOslo\nport\t4\tBergen\n",       // tab-separated rows
      "\tThe first paragraph\nand more of it.\n\n\tThe second one.\n",  // tab-led lines
      "    A paragraph led by spaces\n    and its second line\n",
      "line one\rline two\rline three\r",                              // carriage returns alone
      "line one\r\nline two \t\r\n\r\n\tline three\r\n",
      "one line that ends in white space \t ",
      "form\x0C feed and vertical\x0B tab\x0B\nnext\x0C",
      "\t\n  \r\n",
  };
  const std::vector<std::string> pieces = {
      "word", "x", "tab", "\xC3\xA9t\xC3\xA9", "17", "1.5", "true", "~", "a-b", "a:b", "a#b", "...", "---", "-",
      ":", "#", "'", "\"", "[", "]", "{", "}", "|", ">", "?", ",", "&", "*", "!", "%", "@", "`", "\x04", "\x01"};
  const std::vector<std::string> spaces = {" ", " ", "\t", "\t", "\n", "\n", "\r", "\r\n", "\x0B", "\x0C", "  \t", "\t\n\t"};
  std::mt19937 rng(63);
  std::vector<std::string> texts = shapes;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    // Mostly short texts; every fourth long enough to cross several 32-byte blocks.
    const int n = 1 + static_cast<int>(rng() % (round % 4 == 0 ? 60 : 10));
    for (int i = 0; i < n; ++i) {
      const uint32_t pick = rng() % 10;
      // Half the picks are white space, four in ten come from the first nine pieces, which hold no
      // YAML indicator at their start, and one in ten from the whole list. Moving pieces across
      // that ninth place changes the mix. The reference keeps the chosen temporary vector alive.
      const std::vector<std::string>& from = pick < 5 ? spaces : pick < 9 ? std::vector<std::string>(pieces.begin(), pieces.begin() + 9) : pieces;
      text += from[rng() % from.size()];
    }
    texts.push_back(std::move(text));
  }
  vz::test::with_both_scans([&] {
    size_t fast = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string& text = texts[i];
      SCOPED_TRACE(::testing::PrintToString(text));
      auto folded = yaml_plain_scalar(text);
      // The shapes stand first in texts, so the index tells them apart: they must be answered,
      // whereas random texts may be declined.
      if (i < shapes.size()) ASSERT_TRUE(folded);
      if (!folded) continue;
      ++fast;
      auto by_library = read_yaml_by_library(text);
      ASSERT_TRUE(by_library) << by_library.error();
      auto by_fast_path = read_yaml(text);
      ASSERT_TRUE(by_fast_path);
      // Compares the resolved values, so a text such as 17 must also get the same type on both
      // ways.
      EXPECT_EQ(*by_fast_path, *by_library);
    }
    // With 9 shapes and 6000 random texts, more than 1502 must take the fast path.
    EXPECT_GT(fast, texts.size() / 4);
  });
}

}  // namespace
