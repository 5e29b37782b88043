/*
 * Builds the parsed-document and entity records, keeps their running counters and writes an entity
 * collection as JSON. A document starts in create, which stamps its identifier and time; its
 * elements then go through add_element, which counts before it stores, and finish_timing measures
 * from the stamp. Entities go through count_entity_source, and to_json writes the stored tallies
 * without recounting, so an entry pushed straight into a vector is missing from them. Documents
 * and heading elements get random identifiers, while ExtractedEntity::create derives its
 * identifier from content.
 */
#include "documents/model.h"

#include "common/debug_form.h"
#include "documents/text_utils.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <xxhash.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vz::documents {

namespace {

// Random bytes from the operating system, fetched a page at a time per thread so that a
// document of many elements does not make a system call per identifier.
void random_bytes(std::uint8_t* out, size_t n) {
  // One pool per thread, so no lock is needed around the bytes or the count of those left.
  thread_local std::array<std::uint8_t, 4096> pool;
  thread_local size_t avail = 0;
  while (n > 0) {
    if (avail == 0) {
      size_t got = 0;
      while (got < pool.size()) {
        // A call may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
        // goes on until the pool is full. avail is raised only afterwards; if the throw leaves the
        // loop, it stays 0 and the next call starts a new fill.
        ssize_t r = ::getrandom(pool.data() + got, pool.size() - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw std::runtime_error("the system's entropy source failed");
        got += static_cast<size_t>(r);
      }
      avail = pool.size();
    }
    size_t take = std::min(n, avail);
    // Bytes are handed out from the front and not reused: with 4096 left the copy starts at offset
    // 0, and after one 16-byte UUID at offset 16. A request larger than what is left takes the
    // rest and goes round again for a refill.
    std::memcpy(out, pool.data() + (pool.size() - avail), take);
    avail -= take;
    out += take;
    n -= take;
  }
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  // The high four bits become the version, 4, and the top two bits of byte 8 become the variant,
  // binary 10. A random 0xAB here turns into 0x4B, and 0xFF in byte 8 into 0xBF. The other 122
  // bits stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10; with the 32 digits they make the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string xxh3_hex(std::string_view text) {
  return fmt::format("{:x}", XXH3_64bits(text.data(), text.size()));
}

std::string_view element_kind_name(ElementKind kind) {
  switch (kind) {
    case ElementKind::Heading: return "Heading";
    case ElementKind::Paragraph: return "Paragraph";
    case ElementKind::Table: return "Table";
    case ElementKind::Image: return "Image";
    case ElementKind::Footnote: return "Footnote";
    case ElementKind::Header: return "Header";
    case ElementKind::Footer: return "Footer";
    case ElementKind::ListItem: return "ListItem";
    case ElementKind::Quote: return "Quote";
    case ElementKind::Code: return "Code";
  }
  // Reached only by a value outside the enumeration, such as one cast from a number.
  return "Paragraph";
}

DocumentElement heading_element(std::string content, std::int32_t level, std::uint32_t order) {
  DocumentElement e;
  e.id = Uuid::new_v4();
  e.content = std::move(content);
  e.kind = ElementKind::Heading;
  e.order = order;
  e.metadata.emplace("level", level);
  return e;
}

std::string file_type_of(std::string_view path) {
  auto ext = raw_file_extension(path);
  if (!ext) return "unknown";
  return unicode_lower(*ext);
}

ParsedDocument ParsedDocument::create(std::string file_path, ParserType parser_type) {
  ParsedDocument d;
  d.id = Uuid::new_v4();
  // The type is read from the path before the next line moves the path away.
  d.file_type = file_type_of(file_path);
  d.file_path = std::move(file_path);
  d.parser_type = parser_type;
  d.created_at = std::chrono::system_clock::now();
  return d;
}

namespace {

// A metadata value that is a non-negative integer, else nothing.
std::optional<std::uint64_t> non_negative(const JsonMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  const Json& v = it->second;
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // one above the signed maximum would not survive the int64 read. Strings, negative numbers and
  // floats such as 12.0 yield nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above a, since a + b itself would wrap round; a sum that does
  // not fit stays at the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void ParsedDocument::add_element(DocumentElement element) {
  switch (element.kind) {
    case ElementKind::Heading: ++heading_count; break;
    case ElementKind::Paragraph: ++paragraph_count; break;
    case ElementKind::Table: ++table_count; break;
    case ElementKind::Image: ++image_count; break;
    case ElementKind::Footnote: ++footnote_count; break;
    // The remaining kinds have no counter of their own but are still stored, and their word and
    // character counts still add to the totals.
    default: break;
  }
  if (!element.metadata.empty()) {
    if (auto w = non_negative(element.metadata, "word_count")) total_word_count = saturating_add(total_word_count, *w);
    if (auto c = non_negative(element.metadata, "char_count")) total_char_count = saturating_add(total_char_count, *c);
  }
  elements.push_back(std::move(element));
}

void ParsedDocument::finish_timing() {
  auto elapsed = std::chrono::system_clock::now() - created_at;
  // The system clock can be set back between creation and this call; the duration is then left as
  // it was rather than cast to a huge unsigned number.
  if (elapsed.count() >= 0) {
    processing_duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
}

namespace {

struct KindRow {
  EntityKind kind;
  std::string_view label;
  std::string_view debug;
};
// The rows must stay in the order of EntityKind, because label and debug use the enum value as the
// index. Custom comes last in the enum and has no row, so both handle it before indexing.
constexpr KindRow kKinds[] = {
    {EntityKind::Person, "PERSON", "Person"},
    {EntityKind::Org, "ORG", "Org"},
    {EntityKind::Gpe, "GPE", "Gpe"},
    {EntityKind::Money, "MONEY", "Money"},
    {EntityKind::Date, "DATE", "Date"},
    {EntityKind::Time, "TIME", "Time"},
    {EntityKind::Percent, "PERCENT", "Percent"},
    {EntityKind::Cardinal, "CARDINAL", "Cardinal"},
    {EntityKind::Ordinal, "ORDINAL", "Ordinal"},
    {EntityKind::Quantity, "QUANTITY", "Quantity"},
    {EntityKind::EmailAddress, "EMAIL_ADDRESS", "EmailAddress"},
    {EntityKind::PhoneNumber, "PHONE_NUMBER", "PhoneNumber"},
    {EntityKind::CreditCard, "CREDIT_CARD", "CreditCard"},
    {EntityKind::Ssn, "SSN", "Ssn"},
    {EntityKind::IpAddress, "IP_ADDRESS", "IpAddress"},
    {EntityKind::Url, "URL", "Url"},
    {EntityKind::DateTime, "DATE_TIME", "DateTime"},
    {EntityKind::Location, "LOCATION", "Location"},
};

}  // namespace

EntityType EntityType::from_label(std::string_view label) {
  for (const auto& row : kKinds) {
    // The match is exact and case-sensitive: "PERSON" gives Person, while "person" becomes Custom
    // carrying that text.
    if (row.label == label) return EntityType{row.kind, {}};
  }
  return EntityType{EntityKind::Custom, std::string(label)};
}

std::string EntityType::label() const {
  if (kind == EntityKind::Custom) return custom;
  return std::string(kKinds[static_cast<size_t>(kind)].label);
}

std::string EntityType::debug() const {
  if (kind != EntityKind::Custom) return std::string(kKinds[static_cast<size_t>(kind)].debug);
  return "Custom(" + vz::quoted(custom) + ")";
}

bool EntityType::is_pii() const {
  switch (kind) {
    case EntityKind::Person:
    case EntityKind::EmailAddress:
    case EntityKind::PhoneNumber:
    case EntityKind::CreditCard:
    case EntityKind::Ssn:
      return true;
    // Custom types land here whatever their name says, so they do not add to pii_count.
    default:
      return false;
  }
}

ExtractedEntity ExtractedEntity::create(std::string text, EntityType type, std::uint64_t start, std::uint64_t end,
                                        float confidence, std::string source) {
  ExtractedEntity e;
  // Built before text and type are moved from. "Ann" as PERSON at 0 to 3 hashes "Ann:PERSON:0:3",
  // so the same find gets the same identifier in each run; confidence and source play no part.
  e.id = "entity_" + xxh3_hex(fmt::format("{}:{}:{}:{}", text, type.label(), start, end));
  e.text = std::move(text);
  e.entity_type = std::move(type);
  e.start = start;
  e.end = end;
  e.confidence = confidence;
  e.source = std::move(source);
  return e;
}

void EntityCollection::count_entity_source(ExtractedEntity entity) {
  // The type and source are read before the entity is moved into the vector.
  if (entity.entity_type.is_pii()) ++pii_count;
  ++source_counts[entity.source];
  entities.push_back(std::move(entity));
  total_count = entities.size();
}

std::string shortest_float_text(float value) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, r.ptr);
}

void append_json_string(std::string& out, std::string_view text) {
  // Invalid UTF-8 is written as the replacement character; the library's default handler would
  // throw instead.
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Written by hand so that the keys keep this fixed order and the confidence its 32-bit form; Json
// would sort the keys and widen the float, turning 0.8 into 0.800000011920929.
std::string EntityCollection::to_json() const {
  std::string out = "{\"entities\":[";
  bool first = true;
  for (const auto& e : entities) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    append_json_string(out, e.id);
    out += ",\"text\":";
    append_json_string(out, e.text);
    out += ",\"entity_type\":";
    if (e.entity_type.kind == EntityKind::Custom) {
      out += "{\"CUSTOM\":";
      append_json_string(out, e.entity_type.custom);
      out += '}';
    } else {
      append_json_string(out, e.entity_type.label());
    }
    out += fmt::format(",\"start\":{},\"end\":{},\"confidence\":", e.start, e.end);
    // JSON has no infinity or NaN, so such a confidence is written as null.
    out += std::isfinite(e.confidence) ? shortest_float_text(e.confidence) : "null";
    out += ",\"source\":";
    append_json_string(out, e.source);
    out += ",\"description\":";
    if (e.description) {
      append_json_string(out, *e.description);
    } else {
      out += "null";
    }
    out += ",\"properties\":";
    out += Json(e.properties).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += '}';
  }
  // This string goes through fmt, where a doubled brace prints one. The closing "}}" below is
  // plain text and closes both source_counts and the whole object.
  out += fmt::format("],\"total_count\":{},\"pii_count\":{},\"source_counts\":{{", total_count, pii_count);
  first = true;
  for (const auto& [source, count] : source_counts) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, source);
    out += fmt::format(":{}", count);
  }
  out += "}}";
  return out;
}

}  // namespace vz::documents
