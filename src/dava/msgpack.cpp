/*
 * Turns a DocMetadata record into MessagePack bytes and reads one back from a ByteSource. The
 * write functions append to a string, choosing the marker by the size of the value, and
 * encode_doc_metadata strings them together as a five-element array. Decoding runs through
 * Decoder: record() picks the array or map form, field() sends each value to the reader for its
 * type, and those readers pull tokens from next(). A helper that fails stores its text in err_ and
 * returns false, which passes up to record() and becomes the returned error. Bytes are consumed
 * strictly forward, so a successful decode leaves the source just past the record.
 */
#include "dava/msgpack.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "common/debug_form.h"
#include "common/utf8.h"
#include "dava/error.h"

namespace vz::dava::msgpack {

namespace {
// Appends the low `bytes` bytes of v, most significant first: 0x0102 in two bytes gives 01 02.
// Higher bits are dropped silently, so the caller must pick a width that holds the value.
void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
}  // namespace

// Takes the shortest form that fits: 127 is the single byte 7f, 128 becomes cc 80, and 256 becomes
// cd 01 00.
void write_uint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    out.push_back('\xcc');
    put_be(out, v, 1);
  } else if (v <= 0xffff) {
    out.push_back('\xcd');
    put_be(out, v, 2);
  } else if (v <= 0xffffffffu) {
    out.push_back('\xce');
    put_be(out, v, 4);
  } else {
    out.push_back('\xcf');
    put_be(out, v, 8);
  }
}

void write_str(std::string& out, std::string_view s) {
  const uint64_t n = s.size();
  if (n < 32) {
    // The length sits in the low five bits of the marker, so it must stay below 32 or it would
    // alter the tag bits. A length of 32 goes out as d9 20.
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back('\xd9');
    put_be(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back('\xda');
    put_be(out, n, 2);
  } else {
    out.push_back('\xdb');
    put_be(out, n, 4);
  }
  out.append(s);
}

namespace {
// `fix` is the tag whose low four bits carry a small count: an array of 5 gives 0x90 | 5 = 0x95.
// For a map, n counts key/value pairs, not single items.
void write_container_header(std::string& out, uint32_t n, uint8_t fix, char m16, char m32) {
  if (n < 16) {
    out.push_back(static_cast<char>(fix | n));
  } else if (n <= 0xffff) {
    out.push_back(m16);
    put_be(out, n, 2);
  } else {
    out.push_back(m32);
    put_be(out, n, 4);
  }
}
}  // namespace

void write_array_header(std::string& out, uint32_t n) { write_container_header(out, n, 0x90, '\xdc', '\xdd'); }
void write_map_header(std::string& out, uint32_t n) { write_container_header(out, n, 0x80, '\xde', '\xdf'); }

// The array form carries no field names, so the order written here must match the indices that
// Decoder::field() uses. Attributes go out in the map's key order, which makes equal metadata
// encode to equal bytes.
std::string encode_doc_metadata(const DocMetadata& meta) {
  std::string out;
  out.reserve(128 + meta.filename.size());
  write_array_header(out, 5);
  write_uint(out, meta.doc_id);
  write_str(out, meta.filename);
  write_uint(out, meta.content_hash);
  write_uint(out, meta.ingested_at);
  write_map_header(out, static_cast<uint32_t>(meta.attributes.size()));
  for (const auto& [k, v] : meta.attributes) {
    write_str(out, k);
    write_str(out, v);
  }
  return out;
}

int MemorySource::read_exact(void* dst, size_t n) {
  // Comparing with the bytes left, rather than testing pos_ + n, cannot overflow because pos_
  // never passes the size. A short read leaves dst untouched and moves to the end.
  if (n > bytes_.size() - pos_) {
    pos_ = bytes_.size();
    return kShortRead;
  }
  std::memcpy(dst, bytes_.data() + pos_, n);
  pos_ += n;
  return 0;
}

namespace {

enum class Kind { Nil, Bool, UInt, NInt, Float, Str, Bin, Array, Map, Ext, Reserved };

// `kind` tells which of the other members holds the value; the rest keep their defaults.
struct Token {
  Kind kind = Kind::Nil;
  uint64_t u = 0;  // UInt value; Array/Map length
  int64_t i = 0;   // NInt value
  double f = 0;
  bool b = false;
  std::string bytes;  // Str/Bin payload when kept
};

// A name's position here is its field number: field(), the `seen` flags and integer map keys use
// the same numbering.
constexpr const char* kFieldNames[5] = {"doc_id", "filename", "content_hash", "ingested_at", "attributes"};

std::string describe(const Token& t) {
  switch (t.kind) {
    case Kind::Nil:
      return "unit value";
    case Kind::Bool:
      return fmt::format("boolean `{}`", t.b ? "true" : "false");
    case Kind::UInt:
      return fmt::format("integer `{}`", t.u);
    case Kind::NInt:
      return fmt::format("integer `{}`", t.i);
    case Kind::Float: {
      std::string s = fmt::format("{}", t.f);
      // Keeps a whole number recognisable as floating point: "1" becomes "1.0". The letters e, E
      // and n leave exponents, "inf" and "nan" as they are.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Kind::Str:
      return vz::is_valid_utf8(t.bytes) ? "string " + quoted(t.bytes) : std::string("byte array");
    case Kind::Bin:
      return "byte array";
    case Kind::Array:
      return "sequence";
    case Kind::Map:
      return "map";
    case Kind::Ext:
      return "extension value";
    case Kind::Reserved:
      return "reserved marker 0xc1";
  }
  return "value";
}

class Decoder {
 public:
  explicit Decoder(ByteSource& src) : src_(src) {}

  tl::expected<DocMetadata, std::string> record() {
    Token t;
    if (!next(t, true)) return fail();
    if (t.kind == Kind::Array) {
      if (!enter(1)) return fail();
      DocMetadata meta;
      for (uint64_t idx = 0; idx < 5; ++idx) {
        // Tested before each read, so an array of 3 has its three fields decoded first and then
        // fails with "invalid length 3". Longer arrays are refused after the fifth field.
        if (idx >= t.u) {
          return tl::unexpected(
              fmt::format("invalid length {}, expected struct DocMetadata with 5 elements", t.u));
        }
        if (!field(meta, static_cast<int>(idx), 1)) return fail();
      }
      if (t.u > 5) return tl::unexpected(std::string("array had incorrect length, expected 5"));
      return meta;
    }
    if (t.kind == Kind::Map) {
      if (!enter(1)) return fail();
      DocMetadata meta;
      bool seen[5] = {};
      for (uint64_t n = 0; n < t.u; ++n) {
        Token key;
        if (!next(key, true)) return fail();
        int idx = -1;
        // A key may be a name, sent as string or binary and compared byte for byte, or a field
        // number. Unknown names and numbers from 5 up leave idx at -1; other key types, negative
        // integers included, are errors.
        if (key.kind == Kind::Str || key.kind == Kind::Bin) {
          for (int k = 0; k < 5; ++k) {
            if (key.bytes == kFieldNames[k]) idx = k;
          }
        } else if (key.kind == Kind::UInt) {
          if (key.u < 5) idx = static_cast<int>(key.u);
        } else {
          return tl::unexpected(fmt::format("invalid type: {}, expected field identifier", describe(key)));
        }
        if (idx < 0) {
          // The value of an unknown key has to be consumed, or its bytes would be taken for the
          // next key.
          if (!skip_value(1)) return fail();
          continue;
        }
        if (seen[idx]) return tl::unexpected(fmt::format("duplicate field `{}`", kFieldNames[idx]));
        seen[idx] = true;
        if (!field(meta, idx, 1)) return fail();
      }
      // Reports the first absent field in kFieldNames order, so an empty map fails with "missing
      // field `doc_id`".
      for (int k = 0; k < 5; ++k) {
        if (!seen[k]) return tl::unexpected(fmt::format("missing field `{}`", kFieldNames[k]));
      }
      return meta;
    }
    return tl::unexpected(fmt::format("invalid type: {}, expected struct DocMetadata", describe(t)));
  }

 private:
  // Moves the text out of err_, so it is meant to be called once, right after a helper has
  // returned false.
  tl::unexpected<std::string> fail() { return tl::unexpected(std::move(err_)); }

  bool set_error(std::string text) {
    err_ = std::move(text);
    return false;
  }

  // Limits nesting and with it the recursion of skip_value(). The record itself is at depth 1 and
  // its attributes map at depth 2.
  bool enter(int depth) {
    if (depth > kMaxDepth) return set_error("depth limit exceeded");
    return true;
  }

  bool read_marker(uint8_t& m) {
    if (int e = src_.read_exact(&m, 1); e != 0) {
      return set_error("IO error while reading marker: " + io_error_text(e));
    }
    return true;
  }

  bool read_data(void* dst, size_t n) {
    if (int e = src_.read_exact(dst, n); e != 0) return set_error("IO error while reading data: " + io_error_text(e));
    return true;
  }

  // Reads a big-endian number of 1 to 8 bytes, the size of buf: 01 02 gives 258.
  bool read_be(uint64_t& v, int bytes) {
    uint8_t buf[8];
    if (!read_data(buf, static_cast<size_t>(bytes))) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | buf[i];
    return true;
  }

  // Reads (or, without `keep`, passes over) n payload bytes, refusing a length past the end
  // of the input before anything is allocated.
  bool payload(std::string* out, uint64_t n) {
    if (n > src_.remaining()) return set_error("IO error while reading data: " + io_error_text(kShortRead));
    if (out != nullptr) {
      out->resize(static_cast<size_t>(n));
      return n == 0 || read_data(out->data(), static_cast<size_t>(n));
    }
    // Skipped payloads pass through a fixed buffer, so their length costs no memory: 10000 bytes
    // go as 4096, 4096 and 1808.
    std::array<char, 4096> scratch;
    while (n > 0) {
      const size_t step = n < scratch.size() ? static_cast<size_t>(n) : scratch.size();
      if (!read_data(scratch.data(), step)) return false;
      n -= step;
    }
    return true;
  }

  bool sized_payload(Token& t, bool keep, int len_bytes) {
    uint64_t n;
    return read_be(n, len_bytes) && payload(keep ? &t.bytes : nullptr, n);
  }

  // The type byte is not counted in n. It is read and dropped along with the payload.
  bool ext(uint64_t n) {
    uint8_t type;
    return read_data(&type, 1) && payload(nullptr, n);
  }

  // Reads one token: scalars whole, strings and binaries with their payload (kept only when
  // `keep`), arrays and maps by their length alone.
  bool next(Token& t, bool keep) {
    uint8_t m;
    if (!read_marker(m)) return false;
    t = Token{};
    uint64_t v;
    // These range tests take every marker outside 0xc0 to 0xdf, which is what lets the switch's
    // default stand for 0xde and 0xdf alone.
    if (m <= 0x7f) {
      t.kind = Kind::UInt;
      t.u = m;
      return true;
    }
    if (m >= 0xe0) {
      t.kind = Kind::NInt;
      // The marker byte is itself the number in two's complement: 0xff is -1 and 0xe0 is -32.
      t.i = static_cast<int8_t>(m);
      return true;
    }
    if (m <= 0x8f) {
      t.kind = Kind::Map;
      t.u = m & 0x0f;
      return true;
    }
    if (m <= 0x9f) {
      t.kind = Kind::Array;
      t.u = m & 0x0f;
      return true;
    }
    if (m <= 0xbf) {
      t.kind = Kind::Str;
      return payload(keep ? &t.bytes : nullptr, m & 0x1f);
    }
    switch (m) {
      case 0xc0:
        t.kind = Kind::Nil;
        return true;
      case 0xc1:
        t.kind = Kind::Reserved;
        return true;
      case 0xc2:
      case 0xc3:
        t.kind = Kind::Bool;
        t.b = m == 0xc3;
        return true;
      case 0xc4:
      case 0xc5:
      case 0xc6:
        t.kind = Kind::Bin;
        // Consecutive markers double the length field: 0xc4, 0xc5 and 0xc6 give 1, 2 and 4 bytes.
        // The other shifts in this switch work the same way.
        return sized_payload(t, keep, 1 << (m - 0xc4));
      case 0xc7:
      case 0xc8:
      case 0xc9:
        t.kind = Kind::Ext;
        return read_be(v, 1 << (m - 0xc7)) && ext(v);
      case 0xca: {
        if (!read_be(v, 4)) return false;
        float f;
        const auto bits = static_cast<uint32_t>(v);
        std::memcpy(&f, &bits, 4);
        t.kind = Kind::Float;
        t.f = f;
        return true;
      }
      case 0xcb:
        if (!read_be(v, 8)) return false;
        std::memcpy(&t.f, &v, 8);
        t.kind = Kind::Float;
        return true;
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        t.kind = Kind::UInt;
        return read_be(t.u, 1 << (m - 0xcc));
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const int bytes = 1 << (m - 0xd0);
        if (!read_be(v, bytes)) return false;
        // Sign-extend from the encoded width.
        const int shift = 64 - 8 * bytes;
        // For d0 ff, v is 0xff and shift is 56: moving it to the top and back down yields -1.
        const int64_t s = static_cast<int64_t>(v << shift) >> shift;
        // Non-negative values become UInt, so u64_value() accepts a 5 that was written in a signed
        // form.
        if (s >= 0) {
          t.kind = Kind::UInt;
          t.u = static_cast<uint64_t>(s);
        } else {
          t.kind = Kind::NInt;
          t.i = s;
        }
        return true;
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        t.kind = Kind::Ext;
        return ext(uint64_t{1} << (m - 0xd4));
      case 0xd9:
      case 0xda:
      case 0xdb:
        t.kind = Kind::Str;
        return sized_payload(t, keep, 1 << (m - 0xd9));
      case 0xdc:
      case 0xdd:
        t.kind = Kind::Array;
        return read_be(t.u, m == 0xdc ? 2 : 4);
      default:  // 0xde, 0xdf
        t.kind = Kind::Map;
        return read_be(t.u, m == 0xde ? 2 : 4);
    }
  }

  // Passes over one whole value whose enclosing container is at `depth`.
  bool skip_value(int depth) {
    Token t;
    if (!next(t, false)) return false;
    if (t.kind != Kind::Array && t.kind != Kind::Map) return true;
    if (!enter(depth + 1)) return false;
    // A map entry is two values, key and value. The length came from at most 32 bits, so doubling
    // it cannot overflow.
    const uint64_t items = t.kind == Kind::Map ? 2 * t.u : t.u;
    for (uint64_t n = 0; n < items; ++n) {
      if (!skip_value(depth + 1)) return false;
    }
    return true;
  }

  bool type_error(const Token& t, const char* expected) {
    return set_error(fmt::format("invalid type: {}, expected {}", describe(t), expected));
  }

  bool u64_value(uint64_t& out) {
    Token t;
    if (!next(t, true)) return false;
    if (t.kind == Kind::UInt) {
      out = t.u;
      return true;
    }
    // A negative integer has the right type but the wrong range, hence "invalid value" rather than
    // "invalid type".
    if (t.kind == Kind::NInt) return set_error(fmt::format("invalid value: {}, expected u64", describe(t)));
    return type_error(t, "u64");
  }

  bool string_value(std::string& out) {
    Token t;
    if (!next(t, true)) return false;
    if (t.kind != Kind::Str) return type_error(t, "a string");
    // Binary tokens were already refused above; a string token must also hold valid UTF-8 to be
    // stored.
    if (!vz::is_valid_utf8(t.bytes)) return set_error("invalid value: byte array, expected a string");
    out = std::move(t.bytes);
    return true;
  }

  bool attributes_value(std::map<std::string, std::string>& out, int depth) {
    Token t;
    if (!next(t, true)) return false;
    if (t.kind != Kind::Map) return type_error(t, "a map");
    if (!enter(depth)) return false;
    out.clear();
    // Nothing is allocated from the declared count, so an overstated one simply fails when the
    // input runs out.
    for (uint64_t n = 0; n < t.u; ++n) {
      std::string k, v;
      if (!string_value(k) || !string_value(v)) return false;
      // A repeated key replaces the earlier value, unlike a repeated record field, which is an
      // error.
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  }

  // `depth` is that of the enclosing record; attributes open one level deeper. Callers pass idx 0
  // to 4, so default means attributes.
  bool field(DocMetadata& meta, int idx, int depth) {
    switch (idx) {
      case 0:
        return u64_value(meta.doc_id);
      case 1:
        return string_value(meta.filename);
      case 2:
        return u64_value(meta.content_hash);
      case 3:
        return u64_value(meta.ingested_at);
      default:
        return attributes_value(meta.attributes, depth + 1);
    }
  }

  ByteSource& src_;
  std::string err_;
};

}  // namespace

tl::expected<DocMetadata, std::string> decode_doc_metadata(ByteSource& src) { return Decoder(src).record(); }

}  // namespace vz::dava::msgpack
