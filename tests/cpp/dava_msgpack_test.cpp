/*
 * Pins the MessagePack encoding of document metadata byte for byte and the decoder's results and
 * error texts. The helpers use the module's own write functions to compose inputs, and raw marker
 * bytes are spliced in wherever a form is needed that the encoder would not choose. Decoding runs
 * from a MemorySource over those bytes and gives either a DocMetadata, compared with one shared
 * sample, or an error string.
 */
#include "dava/msgpack.h"

#include <gtest/gtest.h>

using namespace vz::dava;
using namespace vz::dava::msgpack;

namespace {

tl::expected<DocMetadata, std::string> decode(const std::string& bytes) {
  MemorySource src(bytes);
  return decode_doc_metadata(src);
}

// "<ok>" stands for success, so an input that decodes against expectation fails the text
// comparison.
std::string decode_error(const std::string& bytes) {
  auto r = decode(bytes);
  return r ? std::string("<ok>") : r.error();
}

// Pairs are written in the order given and repeated keys are kept, since they never pass through a
// std::map.
std::string attrs(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string out;
  write_map_header(out, static_cast<uint32_t>(kv.size()));
  for (const auto& [k, v] : kv) {
    write_str(out, k);
    write_str(out, v);
  }
  return out;
}

std::string str(std::string_view s) {
  std::string out;
  write_str(out, s);
  return out;
}

std::string u(uint64_t v) {
  std::string out;
  write_uint(out, v);
  return out;
}

const DocMetadata kMeta{7, "hash", 7, 1700000000, {{"nmers_1", "1"}}};

}  // namespace

TEST(MsgpackEncode, ShortestForms) {
  const struct {
    uint64_t v;
    std::string want;
  } uints[] = {
      {0, std::string(1, '\0')},
      {127, "\x7f"},
      {128, "\xcc\x80"},
      {255, "\xcc\xff"},
      {256, std::string("\xcd\x01\x00", 3)},
      {65536, std::string("\xce\x00\x01\x00\x00", 5)},
      {0x100000000ull, std::string("\xcf\x00\x00\x00\x01\x00\x00\x00\x00", 9)},
  };
  for (const auto& c : uints) EXPECT_EQ(u(c.v), c.want) << c.v;

  // The same edges for string lengths: 31 is folded into the marker (a0 + 1f = bf), 32 needs d9
  // with one length byte, 256 needs da with two, and 65536 needs db with four.
  EXPECT_EQ(str(std::string(31, 'x')).substr(0, 1), "\xbf");
  EXPECT_EQ(str(std::string(32, 'x')).substr(0, 2), "\xd9\x20");
  EXPECT_EQ(str(std::string(256, 'x')).substr(0, 3), std::string("\xda\x01\x00", 3));
  EXPECT_EQ(str(std::string(65536, 'x')).substr(0, 5), std::string("\xdb\x00\x01\x00\x00", 5));
  std::string m;
  write_map_header(m, 3);
  write_map_header(m, 16);
  write_array_header(m, 5);
  EXPECT_EQ(m, std::string("\x83\xde\x00\x10\x95", 5));
}

TEST(MsgpackDecode, ArrayAndMapFormsGiveTheSameRecord) {
  EXPECT_EQ(decode(encode_doc_metadata(kMeta)), kMeta);

  // Map form: names or positions as keys, any order, unknown keys skipped with their values.
  std::string m;
  // Must equal the number of key and value pairs appended below, skipped ones included.
  write_map_header(m, 7);
  m += str("attributes") + attrs({{"nmers_1", "1"}});
  // The value is [[1], {"k": nil}], so skipping it means walking nested containers; stepping over
  // one marker would leave the decoder in the middle of it.
  m += str("extra") + "\x92\x91\x01\x81\xa1k\xc0";
  // Key 3 is the position of ingested_at in the array form, counted from 0. Key 9 further down
  // matches no field and is skipped with its 8-byte float.
  m += u(3) + u(1700000000);
  m += str("filename") + str("hash");
  m += u(9) + "\xcb" + std::string(8, '\0');
  m += str("content_hash") + u(7);
  m += u(0) + "\xd0\x07";  // a signed 8-bit 7 fits u64
  EXPECT_EQ(decode(m), kMeta);
}

TEST(MsgpackDecode, ErrorTexts) {
  std::string arr4 = "\x94" + u(1) + str("f") + u(1) + u(1);
  std::string arr6 = encode_doc_metadata(kMeta);
  // Changes the array header from five elements to six, and the next line adds the sixth. Too many
  // elements get a different text from too few.
  arr6[0] = '\x96';
  arr6 += u(0);
  std::string missing = "\x82" + str("doc_id") + u(1) + str("filename") + str("x");
  // The field is named once by text and once by position 0; both must count as the same field for
  // the duplicate to be noticed.
  std::string dup = "\x82" + str("doc_id") + u(1) + u(0) + u(2);
  std::string wrong_id = "\x95" + str("x");
  std::string nil_name = "\x95" + u(1) + "\xc0";
  std::string negative = "\x95\xff";
  std::string attr_value = "\x95" + u(1) + str("f") + u(1) + u(1) + "\x81" + str("k") + u(5);
  std::string attr_kind = "\x95" + u(1) + str("f") + u(1) + u(1) + "\x91" + u(5);
  // Keeps the array header and the one-byte id 7, so input ends exactly where the filename's
  // marker should be.
  std::string cut_marker = encode_doc_metadata(kMeta).substr(0, 2);
  // The header promises 16 bytes and 3 follow. It is a separate string because "abc" directly
  // after \x10 would be read as more digits of the escape.
  std::string cut_data = "\x95" + u(1) + std::string("\xd9\x10") + "abc";
  // Claims 4294967295 bytes with 3 present; the expected result is the ordinary end-of-data error.
  std::string huge_str = "\x95" + u(1) + std::string("\xdb\xff\xff\xff\xff", 5) + "abc";

  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"four elements", arr4, "invalid length 4, expected struct DocMetadata with 5 elements"},
      {"six elements", arr6, "array had incorrect length, expected 5"},
      {"missing field", missing, "missing field `content_hash`"},
      {"duplicate field", dup, "duplicate field `doc_id`"},
      {"string for u64", wrong_id, "invalid type: string \"x\", expected u64"},
      {"nil for string", nil_name, "invalid type: unit value, expected a string"},
      {"negative for u64", negative, "invalid value: integer `-1`, expected u64"},
      {"attribute value", attr_value, "invalid type: integer `5`, expected a string"},
      {"attributes not a map", attr_kind, "invalid type: sequence, expected a map"},
      {"float record", std::string("\xca\x3f\xc0\x00\x00", 5), "invalid type: floating point `1.5`, expected struct DocMetadata"},
      {"bool key", "\x81\xc3\x01", "invalid type: boolean `true`, expected field identifier"},
      {"empty input", "", "IO error while reading marker: failed to fill whole buffer"},
      {"cut before a marker", cut_marker, "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside data", cut_data, "IO error while reading data: failed to fill whole buffer"},
      {"4 GiB string", huge_str, "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.want) << c.name;
}

TEST(MsgpackDecode, NestingStopsAt1023Levels) {
  // The record's map is level 1; an ignored value nested n arrays deep reaches level n + 1.
  auto nested = [](int levels) {
    std::string m;
    write_map_header(m, 6);
    // Each 0x91 opens an array of one element, which is the next array, and the 0 ends the chain.
    // The unknown key comes first, so the deep value is met before any real field.
    m += str("x") + std::string(static_cast<size_t>(levels), '\x91') + u(0);
    m += str("doc_id") + u(7) + str("filename") + str("hash") + str("content_hash") + u(7);
    m += str("ingested_at") + u(1700000000) + str("attributes") + attrs({{"nmers_1", "1"}});
    return m;
  };
  // 1022 arrays reach level 1023 and pass; one more reaches 1024 and fails. Skipped values thus
  // count towards the limit too, and 100000 levels must end in the same error, not in exhausted
  // stack.
  EXPECT_EQ(decode(nested(1022)), kMeta);
  EXPECT_EQ(decode_error(nested(1023)), "depth limit exceeded");
  EXPECT_EQ(decode_error(nested(100000)), "depth limit exceeded");
}
