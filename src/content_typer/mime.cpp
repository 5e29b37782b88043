/*
 * Works out the MIME type of a body from its leading bytes, the extension of its file name and a
 * hint. resolve_mime starts with sniff_mime_from_magic, which walks the signature table and takes
 * the first match; for ZIP, OLE and ISO media data the matching row passes the bytes on to a
 * function that looks inside the container. The extension is found by binary search in a second
 * table. The candidates are then weighed by mime_specificity, so that a vague type gives way to a
 * more telling one. No state is kept between calls, but the row order of both tables matters.
 */
#include "content_typer/mime.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/debug_form.h"
#include "common/log.h"

namespace vz::content_typer {
namespace {

using namespace std::string_view_literals;

// Whether `bytes` stands at `offset`. The size is tested first because compare throws
// std::out_of_range for an offset past the end; a short input simply fails to match. Patterns that
// hold zero bytes need the sv suffix, as a plain literal would be cut at the first zero.
bool at(std::string_view d, size_t offset, std::string_view bytes) {
  return d.size() >= offset + bytes.size() && d.compare(offset, bytes.size(), bytes) == 0;
}

// Little-endian read without a bounds check: the caller must know that i + 1 is inside `d`. The
// casts to unsigned char stop a byte of 0x80 or more from being sign-extended. Bytes 34 12 (hex)
// give 0x1234.
uint16_t le16(std::string_view d, size_t i) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[i]) | (static_cast<unsigned char>(d[i + 1]) << 8));
}
// Needs four readable bytes at i. The upper half is widened to uint32_t before the shift, since a
// uint16_t would be promoted to int and its top bit would be shifted into the sign bit.
uint32_t le32(std::string_view d, size_t i) { return le16(d, i) | (static_cast<uint32_t>(le16(d, i + 2)) << 16); }

// ---- containers -------------------------------------------------------------------------------

// A ZIP archive: the type of the document format its entries reveal, looking at the local file
// headers within the first kMagicReadLimit bytes.
const char* zip_kind(std::string_view d) {
  // Bounds the scan however large the archive is; substr clamps the length for shorter data.
  const std::string_view window = d.substr(0, kMagicReadLimit);
  size_t pos = 0;
  // These two are noted rather than returned at once, because a later entry can still change the
  // answer: a manifest followed by classes.dex makes an APK, not a JAR.
  bool jar = false;
  bool apk = false;
  // The fixed part of a local file header is 30 bytes, so the length fields at pos + 26 and pos +
  // 28 are inside the window.
  while (pos + 30 <= window.size()) {
    if (window.compare(pos, 4, "PK\x03\x04"sv) != 0) {
      // After an entry, pos usually points into its extra field or data, so the next header is
      // found by its signature. Searching from pos + 1 makes the loop advance on every pass.
      pos = window.find("PK\x03\x04"sv, pos + 1);
      if (pos == std::string_view::npos) break;
      continue;
    }
    const size_t name_len = le16(window, pos + 26);
    const size_t extra_len = le16(window, pos + 28);
    // A name cut off by the end of the window is not judged; the flags gathered so far decide.
    if (pos + 30 + name_len > window.size()) break;
    const std::string_view name = window.substr(pos + 30, name_len);
    // A folder prefix settles the type at once, whatever the jar and apk flags say by then.
    if (name.starts_with("word/")) return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (name.starts_with("xl/")) return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (name.starts_with("ppt/")) return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    if (name.starts_with("visio/")) return "application/vnd.ms-visio.drawing.main+xml";
    if (name == "mimetype") {
      // ODF and EPUB store their type, uncompressed, as the first entry's content.
      const size_t content = pos + 30 + name_len + extra_len;
      // The content offset is built from lengths stored in the file and may lie beyond the window,
      // where substr would throw. 80 bytes are enough for the longest type listed below (47
      // characters) and the byte after it.
      const std::string_view rest = content < window.size() ? window.substr(content, 80) : std::string_view();
      if (rest.starts_with("application/epub+zip")) return "application/epub+zip";
      static constexpr const char* kOdf[] = {
          "application/vnd.oasis.opendocument.text", "application/vnd.oasis.opendocument.spreadsheet",
          "application/vnd.oasis.opendocument.presentation", "application/vnd.oasis.opendocument.graphics"};
      for (const char* t : kOdf) {
        const std::string_view type(t);
        // The byte after the type must sort below 'a', so a type that runs on in lower-case
        // letters is not taken. The `P` of a following PK header passes, and so does the hyphen of
        // a `-template` suffix, which is reported as the base document type.
        if (rest.starts_with(type) && (rest.size() == type.size() || rest[type.size()] < 'a')) return t;
      }
    }
    if (name == "META-INF/MANIFEST.MF") jar = true;
    if (name == "AndroidManifest.xml" || name == "classes.dex") apk = true;
    // Steps over the fixed part and the name; the extra field and the data are left to the
    // signature search above. An empty entry without an extra field puts pos right on the next
    // header.
    pos += 30 + name_len;
  }
  // Tested before jar because an Android package may also hold META-INF/MANIFEST.MF.
  if (apk) return "application/vnd.android.package-archive";
  if (jar) return "application/java-archive";
  return "application/zip";
}

// An OLE compound document: the older Office formats by the root entry's class or by the names of
// the entries of the first directory sector.
const char* ole_kind(std::string_view d) {
  static constexpr const char* kGeneric = "application/x-ole-storage";
  // Covers the header reads at 0x1E and 0x30 below, which do no bounds check of their own.
  if (d.size() < 512) return kGeneric;
  const unsigned shift = le16(d, 0x1E);
  // The sector size is stored as a power of two: 9 gives 512 bytes, 12 gives 4096. Refusing other
  // values also keeps the shift below within the width of its type.
  if (shift != 9 && shift != 12) return kGeneric;
  const uint64_t sector = uint64_t{1} << shift;
  const uint64_t first_dir = le32(d, 0x30);
  // The header fills the space of one sector ahead of sector 0, hence the + 1: with 512-byte
  // sectors, sector 2 begins at (2 + 1) * 512 = 1536. In 64 bits the product can't wrap for a
  // 32-bit sector number.
  const uint64_t dir = (first_dir + 1) * sector;
  // Sector numbers from 0xFFFFFFFA up are reserved markers, not positions. The second test demands
  // a whole 128-byte root entry within both the data and the read limit, so the substr calls below
  // can't throw and the subtraction that sizes `entries` can't wrap.
  if (first_dir >= 0xFFFFFFFAu || dir + 128 > std::min<uint64_t>(d.size(), kMagicReadLimit)) return kGeneric;
  // The root entry comes first in the directory, with its class id at offset 0x50. It is compared
  // as raw bytes, in the order the file stores them.
  const std::string_view clsid = d.substr(dir + 0x50, 16);
  struct Known {
    std::string_view clsid;
    const char* mime;
  };
  static constexpr Known kClasses[] = {
      {"\x06\x09\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"sv, "application/msword"},
      {"\x00\x09\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"sv, "application/msword"},
      {"\x20\x08\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"sv, "application/vnd.ms-excel"},
      {"\x10\x08\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"sv, "application/vnd.ms-excel"},
      {"\x10\x8D\x81\x64\x9B\x4F\xCF\x11\x86\xEA\x00\xAA\x00\xB9\x29\xE8"sv, "application/vnd.ms-powerpoint"},
      {"\x84\x10\x0C\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"sv, "application/x-msi"},
      {"\x46\xF0\x06\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"sv, "application/vnd.ms-outlook"},
  };
  // The class is tried before the entry names. MSI and Outlook files are recognised by it alone,
  // as the name checks further down yield just Word, Excel and PowerPoint.
  for (const Known& k : kClasses) {
    if (clsid == k.clsid) return k.mime;
  }
  // Entry names are UTF-16LE; 128 bytes per entry.
  const std::string_view entries = d.substr(dir, std::min<uint64_t>(sector, std::min<uint64_t>(d.size(), kMagicReadLimit) - dir));
  // Looks for an entry whose whole name equals `ascii`. `entries` covers at most one sector, so up
  // to 4 entries with 512-byte sectors and 32 with 4096-byte ones; a name in a later sector is not
  // found.
  auto has_entry = [&](std::string_view ascii) {
    for (size_t e = 0; e + 128 <= entries.size(); e += 128) {
      const size_t len = le16(entries, e + 0x40);
      // The stored length is in bytes and includes the two-byte terminator: "Book" needs (4 + 1) *
      // 2 = 10. Comparing it first keeps "Book" from matching a longer name that begins the same
      // way.
      if (len != (ascii.size() + 1) * 2) continue;
      bool same = true;
      for (size_t i = 0; i < ascii.size() && same; ++i) {
        // The low byte must be the ASCII code and the high byte zero. A name asked for must fit
        // the 64-byte name field; the longest one used here has 19 characters and takes 40 bytes
        // with its terminator.
        same = entries[e + 2 * i] == ascii[i] && entries[e + 2 * i + 1] == 0;
      }
      if (same) return true;
    }
    return false;
  };
  if (has_entry("WordDocument")) return "application/msword";
  if (has_entry("Workbook") || has_entry("Book")) return "application/vnd.ms-excel";
  if (has_entry("PowerPoint Document")) return "application/vnd.ms-powerpoint";
  return kGeneric;
}

// ISO base media files (MP4 and relatives) by their major brand.
const char* ftyp_kind(std::string_view d) {
  // Bytes 8 to 11, after the box size and the `ftyp` tag. This relies on the signature's test,
  // which demands 12 bytes before it lets this function run.
  const std::string_view brand = d.substr(8, 4);
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis") return "image/heic";
  if (brand == "mif1" || brand == "msf1") return "image/heif";
  // Brands have four characters, padded with spaces, so the trailing spaces belong to the
  // comparison.
  if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
  if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return "video/x-m4v";
  if (brand == "qt  ") return "video/quicktime";
  // The last character of these brands varies, as in 3gp4 and 3gp5, so three are compared.
  if (brand.starts_with("3g2")) return "video/3gpp2";
  if (brand.starts_with("3gp")) return "video/3gpp";
  if (brand == "crx ") return "image/x-canon-cr3";
  // A brand not listed above, such as isom, counts as plain MP4.
  return "video/mp4";
}

// Whether `d` begins with `lower_prefix`, ignoring ASCII case. Just the data is folded, so the
// prefix must be given in lower case; a capital in it could not match. Leading white space is not
// skipped.
bool ascii_ci_prefix(std::string_view d, std::string_view lower_prefix) {
  if (d.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = d[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// ---- the signature table ------------------------------------------------------------------------

// A test and the type it gives, or a function that names the type itself.
struct Signature {
  // Must cope with input of any length, since the tests run one after another on the raw data
  // until one passes.
  bool (*test)(std::string_view);
  // Null in rows that set `kind`, so `kind` has to be checked before this is used.
  const char* mime;
  // Called after `test` has passed, so it may rely on what that established. The pointer it
  // returns must stay valid after the call, as the string literals used here do.
  const char* (*kind)(std::string_view) = nullptr;
};

// The expression sees the data under the name `d`. The lambda captures nothing, which is what lets
// it convert to the plain function pointer in Signature.
#define SIG(expr, mime) Signature{[](std::string_view d) { return static_cast<bool>(expr); }, mime}
#define SIGK(expr, fn) Signature{[](std::string_view d) { return static_cast<bool>(expr); }, nullptr, fn}

// In matching order: the more specific of two overlapping signatures first.
const Signature kSignatures[] = {
    // images
    SIG(at(d, 0, "\xFF\xD8\xFF"sv), "image/jpeg"),
    SIG(at(d, 0, "\x89PNG\r\n\x1A\n"sv), "image/png"),
    SIG(at(d, 0, "GIF87a"sv) || at(d, 0, "GIF89a"sv), "image/gif"),
    SIG(at(d, 0, "RIFF"sv) && at(d, 8, "WEBP"sv), "image/webp"),
    SIG(at(d, 0, "II*\0"sv) && at(d, 8, "CR\x02"sv), "image/x-canon-cr2"),
    SIG(at(d, 0, "II*\0"sv) || at(d, 0, "MM\0*"sv), "image/tiff"),
    SIG(at(d, 0, "BM"sv) && at(d, 6, "\0\0\0\0"sv) && d.size() >= 26, "image/bmp"),
    SIG(at(d, 0, "II\xBC"sv), "image/vnd.ms-photo"),
    SIG(at(d, 0, "8BPS"sv), "image/vnd.adobe.photoshop"),
    SIG(at(d, 0, "\0\0\1\0"sv) || at(d, 0, "\0\0\2\0"sv), "image/x-icon"),
    SIG(at(d, 0, "\0\0\0\x0CjP  \r\n\x87\n"sv), "image/jp2"),
    SIG(at(d, 0, "\xFF\x0A"sv) || at(d, 0, "\0\0\0\x0CJXL \r\n\x87\n"sv), "image/jxl"),
    SIG(at(d, 0, "gimp xcf "sv), "image/x-xcf"),
    SIG(at(d, 0, "AT&TFORM"sv) && (at(d, 12, "DJVU"sv) || at(d, 12, "DJVM"sv)), "image/vnd.djvu"),
    SIG(at(d, 0, "\x76\x2F\x31\x01"sv), "image/x-exr"),
    SIG(at(d, 0, "#?RADIANCE\n"sv), "image/vnd.radiance"),
    // video and ISO base media
    SIGK(at(d, 4, "ftyp"sv) && d.size() >= 12, ftyp_kind),
    SIG(at(d, 0, "\x1A\x45\xDF\xA3"sv) && d.substr(0, 64).find("matroska"sv) != std::string_view::npos,
        "video/x-matroska"),
    SIG(at(d, 0, "\x1A\x45\xDF\xA3"sv), "video/webm"),
    SIG(at(d, 0, "RIFF"sv) && at(d, 8, "AVI "sv), "video/x-msvideo"),
    SIG(at(d, 0, "FLV\x01"sv), "video/x-flv"),
    SIG(at(d, 0, "\0\0\1\xBA"sv) || at(d, 0, "\0\0\1\xB3"sv), "video/mpeg"),
    SIG(at(d, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv), "video/x-ms-asf"),
    SIG(at(d, 4, "moov"sv) || at(d, 4, "mdat"sv), "video/quicktime"),
    // audio
    SIG(at(d, 0, "MThd"sv), "audio/midi"),
    SIG(at(d, 0, "ID3"sv) || at(d, 0, "\xFF\xFB"sv) || at(d, 0, "\xFF\xF3"sv) || at(d, 0, "\xFF\xF2"sv), "audio/mpeg"),
    SIG(at(d, 0, "OggS"sv) && at(d, 28, "OpusHead"sv), "audio/opus"),
    SIG(at(d, 0, "OggS"sv) && at(d, 28, "\x80theora"sv), "video/ogg"),
    SIG(at(d, 0, "OggS"sv), "audio/ogg"),
    SIG(at(d, 0, "fLaC"sv), "audio/x-flac"),
    SIG(at(d, 0, "RIFF"sv) && at(d, 8, "WAVE"sv), "audio/x-wav"),
    SIG(at(d, 0, "#!AMR"sv), "audio/amr"),
    SIG(at(d, 0, "FORM"sv) && at(d, 8, "AIFF"sv), "audio/x-aiff"),
    SIG(at(d, 0, "\xFF\xF1"sv) || at(d, 0, "\xFF\xF9"sv), "audio/aac"),
    SIG(at(d, 0, ".snd"sv), "audio/basic"),
    SIG(at(d, 0, "MAC "sv), "audio/x-ape"),
    SIG(at(d, 0, "wvpk"sv), "audio/x-wavpack"),
    // fonts
    SIG(at(d, 0, "wOFF"sv), "font/woff"),
    SIG(at(d, 0, "wOF2"sv), "font/woff2"),
    SIG(at(d, 0, "\0\1\0\0\0"sv), "font/ttf"),
    SIG(at(d, 0, "OTTO"sv), "font/otf"),
    SIG(at(d, 0, "ttcf"sv), "font/collection"),
    SIG(d.size() >= 36 && at(d, 34, "LP"sv) && at(d, 8, "\0\0\1\0"sv), "application/vnd.ms-fontobject"),
    // documents and books
    SIG(at(d, 0, "%PDF-"sv), "application/pdf"),
    SIG(at(d, 0, "%!PS"sv), "application/postscript"),
    SIG(at(d, 0, "{\\rtf"sv), "application/rtf"),
    SIGK(at(d, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv), ole_kind),
    SIG(at(d, 60, "BOOKMOBI"sv), "application/x-mobipocket-ebook"),
    SIG(at(d, 0, "ITSF"sv), "application/vnd.ms-htmlhelp"),
    SIG(at(d, 0, "\xF7\x02"sv) && d.size() >= 14, "application/x-dvi"),
    // archives and compressed data
    SIGK(at(d, 0, "PK\x03\x04"sv), zip_kind),
    SIG(at(d, 0, "PK\x05\x06"sv) || at(d, 0, "PK\x07\x08"sv), "application/zip"),
    SIG(at(d, 257, "ustar"sv), "application/x-tar"),
    SIG(at(d, 0, "Rar!\x1A\x07"sv), "application/vnd.rar"),
    SIG(at(d, 0, "\x1F\x8B"sv), "application/gzip"),
    SIG(at(d, 0, "BZh"sv), "application/x-bzip2"),
    SIG(at(d, 0, "7z\xBC\xAF\x27\x1C"sv), "application/x-7z-compressed"),
    SIG(at(d, 0, "\xFD" "7zXZ\0"sv), "application/x-xz"),
    SIG(at(d, 0, "\x28\xB5\x2F\xFD"sv), "application/zstd"),
    SIG(at(d, 0, "\x04\x22\x4D\x18"sv), "application/x-lz4"),
    SIG(at(d, 0, "LZIP"sv), "application/x-lzip"),
    SIG(at(d, 0, "\x1F\x9D"sv) || at(d, 0, "\x1F\xA0"sv), "application/x-compress"),
    SIG(at(d, 0, "MSCF\0\0\0\0"sv), "application/vnd.ms-cab-compressed"),
    SIG(at(d, 0, "\xED\xAB\xEE\xDB"sv), "application/x-rpm"),
    SIG(at(d, 0, "!<arch>\ndebian-binary"sv), "application/vnd.debian.binary-package"),
    SIG(at(d, 0, "!<arch>\n"sv), "application/x-unix-archive"),
    SIG(at(d, 32769, "CD001"sv), "application/x-iso9660-image"),
    SIG(at(d, 0, "xar!"sv), "application/x-xar"),
    SIG(at(d, 0, "\x5D\0\0"sv) && d.size() >= 13, "application/x-lzma"),
    // applications and data
    SIG(at(d, 0, "\x7F" "ELF"sv), "application/x-executable"),
    SIG(at(d, 0, "MZ"sv) && d.size() >= 64, "application/vnd.microsoft.portable-executable"),
    SIG(at(d, 0, "\xFE\xED\xFA\xCE"sv) || at(d, 0, "\xFE\xED\xFA\xCF"sv) || at(d, 0, "\xCE\xFA\xED\xFE"sv) ||
            at(d, 0, "\xCF\xFA\xED\xFE"sv),
        "application/x-mach-binary"),
    SIG(at(d, 0, "\xCA\xFE\xBA\xBE"sv), "application/java-vm"),
    SIG(at(d, 0, "\0asm"sv), "application/wasm"),
    SIG(at(d, 0, "dex\n"sv), "application/vnd.android.dex"),
    SIG(at(d, 0, "Cr24"sv), "application/x-google-chrome-extension"),
    SIG(at(d, 0, "FWS"sv) || at(d, 0, "CWS"sv) || at(d, 0, "ZWS"sv), "application/x-shockwave-flash"),
    SIG(at(d, 0, "NES\x1A"sv), "application/x-nintendo-nes-rom"),
    SIG(at(d, 128, "DICM"sv), "application/dicom"),
    SIG(at(d, 0, "SQLite format 3\0"sv), "application/vnd.sqlite3"),
    SIG(at(d, 0, "\xD4\xC3\xB2\xA1"sv) || at(d, 0, "\xA1\xB2\xC3\xD4"sv) || at(d, 0, "\x0A\x0D\x0D\x0A"sv),
        "application/vnd.tcpdump.pcap"),
    SIG(at(d, 0, "ARROW1"sv), "application/vnd.apache.arrow.file"),
    SIG(at(d, 0, "PAR1"sv), "application/vnd.apache.parquet"),
    SIG(at(d, 0, "Obj\x01"sv), "application/avro"),
    SIG(at(d, 0, "\x89HDF\r\n\x1A\n"sv), "application/x-hdf5"),
    SIG(at(d, 0, "-----BEGIN PGP"sv), "application/pgp-keys"),
    // text
    SIG(at(d, 0, "<?xml"sv), "text/xml"),
    SIG(ascii_ci_prefix(d, "<!doctype html"sv) || ascii_ci_prefix(d, "<html"sv), "text/html"),
    SIG(at(d, 0, "#!"sv) && d.size() > 2 && d[2] == '/', "text/x-shellscript"),
    SIG(at(d, 0, "BEGIN:VCARD"sv), "text/vcard"),
    SIG(at(d, 0, "BEGIN:VCALENDAR"sv), "text/calendar"),
};

#undef SIG
#undef SIGK

// `ext` is written without its dot and in lower case, because mime_from_extension folds the name
// before it searches. Rows must stay in byte order, digits before letters and a shorter word
// before its longer forms (json, jsonl, jsonld), or the binary search can miss them.
struct ExtensionType {
  std::string_view ext;
  const char* mime;
};

// Sorted by extension.
constexpr ExtensionType kExtensions[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"apk", "application/vnd.android.package-archive"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"cab", "application/vnd.ms-cab-compressed"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"dll", "application/vnd.microsoft.portable-executable"},
    {"doc", "application/msword"},
    {"docm", "application/vnd.ms-word.document.macroenabled.12"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"exe", "application/octet-stream"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"ini", "text/plain"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonl", "application/jsonl"},
    {"jsonld", "application/ld+json"},
    {"log", "text/plain"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msg", "application/vnd.ms-outlook"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-rpm"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sqlite", "application/vnd.sqlite3"},
    {"svg", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
};

// Types that say nothing about the content. The comparison is exact, so callers lower the case
// first.
bool is_octet_placeholder(std::string_view lower) {
  return lower == "application/octet-stream" || lower == "binary/octet-stream";
}

}  // namespace

// The first matching row wins, so a row must stand above any broader one: CR2 images also pass the
// TIFF test, and Debian packages the general `!<arch>` test. There is an answer for every input:
// application/x-empty for no data, application/octet-stream when no row matches.
std::string sniff_mime_from_magic(std::string_view data) {
  if (data.empty()) return "application/x-empty";
  for (const Signature& s : kSignatures) {
    if (s.test(data)) return s.kind != nullptr ? s.kind(data) : s.mime;
  }
  return "application/octet-stream";
}

// Looks up what follows the last dot of the last path component, with ASCII capitals folded:
// `logs/A.TAR.GZ` is looked up as gz and gives application/gzip. An unknown extension gives none,
// just as a missing one does.
std::optional<std::string> mime_from_extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  // Cutting off the folders first keeps a dot in a folder name, as in `conf.d/hosts`, from being
  // taken for the start of an extension. Only `/` separates components.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as `.profile`, has no extension. `..` needs its own
  // test because its last dot is at index 1.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  auto it = std::lower_bound(std::begin(kExtensions), std::end(kExtensions), ext,
                             [](const ExtensionType& e, const std::string& key) { return e.ext < key; });
  // lower_bound gives the first row not less than the key, which may be another extension or the
  // end, so equality is checked too. A name ending in a dot leaves an empty key, which equals no
  // row.
  if (it == std::end(kExtensions) || it->ext != ext) return std::nullopt;
  return std::string(it->mime);
}

// Ranks how much a type tells: 0 for the octet-stream types, 1 for text/plain, 2 for a match in
// either configured list, 3 for the rest. The tests run in that order, so text/plain stays at 1
// even when a list matches it. resolve_mime only compares ranks with each other, so their order
// matters, not their values.
uint8_t mime_specificity(std::string_view mime, const ContentTyperConfig& config) {
  const std::string m = unicode_lower(mime);
  if (is_octet_placeholder(m)) return 0;
  if (m == "text/plain") return 1;
  if (mime_pattern_matches(m, config.always_check_types) || mime_pattern_matches(m, config.compressed_types)) return 2;
  return 3;
}

// Not the same as rank 3: text/plain counts as specific here unless a configured list matches it,
// though mime_specificity gives it 1.
bool is_specific_mime(std::string_view mime, const ContentTyperConfig& config) {
  const std::string m = unicode_lower(mime);
  if (is_octet_placeholder(m)) return false;
  return !mime_pattern_matches(m, config.always_check_types) && !mime_pattern_matches(m, config.compressed_types);
}

// Picks one of three candidates: the sniffed type, the extension's type and the hint.
// `skip_unwrap` decides which of them leads: the hint when it is set, the bytes themselves when it
// is not.
std::string resolve_mime(std::string_view data, const std::optional<std::string>& filename,
                         const std::optional<std::string>& hint, bool skip_unwrap, const ContentTyperConfig& config) {
  std::string sniffed = sniff_mime_from_magic(data);
  std::optional<std::string> ext = filename ? mime_from_extension(*filename) : std::nullopt;
  VZ_DEBUG(kLogTarget, "MIME resolution: sniffed={}, ext={}, hint={}, always_check_types={}", sniffed,
           debug_form(ext), debug_form(hint), debug_form(config.always_check_types));
  std::string final_type;
  if (skip_unwrap) {
    // A fixed preference that ignores rank: the sniffed type is used just when there is neither a
    // hint nor a known extension.
    final_type = hint ? *hint : ext ? *ext : sniffed;
  } else {
    final_type = sniffed;
    // The comparison is strict, so on a tie the sniffed type beats the extension, and the
    // extension beats the hint. Bytes sniffed as application/octet-stream (0), named notes.md (3
    // if no list matches text/markdown) and hinted text/plain (1), end as text/markdown.
    if (ext && mime_specificity(*ext, config) > mime_specificity(final_type, config)) final_type = *ext;
    if (hint && mime_specificity(*hint, config) > mime_specificity(final_type, config)) final_type = *hint;
  }
  // Corrects a vague hint that won by preference under skip_unwrap: application/octet-stream with
  // data.csv becomes text/csv, if no list matches that. A text/plain hint that no list matches
  // stays, because is_specific_mime accepts it. Without skip_unwrap the ranks were already
  // compared, so nothing changes here.
  if (ext && !is_specific_mime(final_type, config) &&
      mime_specificity(*ext, config) > mime_specificity(final_type, config)) {
    final_type = *ext;
  }
  if (hint && !is_specific_mime(final_type, config) &&
      mime_specificity(*hint, config) > mime_specificity(final_type, config)) {
    final_type = *hint;
  }
  VZ_DEBUG(kLogTarget, "MIME decision: final={}, skip_unwrap={}", final_type, skip_unwrap);
  return final_type;
}

}  // namespace vz::content_typer
