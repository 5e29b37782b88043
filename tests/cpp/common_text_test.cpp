// The shared text helpers: UTF-8 validation, both lossy-decoding rules, prefix cutting, the
// float-literal scan and the credential-name rule.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/debug_form.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/utf8.h"
#include "both_scans.h"

namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

std::string per_run(std::string_view in) {
  std::string out;
  vz::utf8::decode_lossy(in, out);
  return out;
}

std::string r(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R;
  return out;
}

TEST(CommonUtf8, ValidationAndBothLossyRules) {
  struct Case {
    std::string in;
    bool valid;
    std::string each_byte;  // one U+FFFD per byte that starts no sequence
    std::string per_run;    // one U+FFFD per maximal invalid subpart
  };
  const Case cases[] = {
      {"", true, "", ""},
      {"plain ascii", true, "plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + r(1) + "b", "a" + r(1) + "b"},
      // A truncated three-byte sequence before ASCII: the rules differ.
      {"\xE2\x82" "A", false, r(2) + "A", r(1) + "A"},
      {"x\xE2\x82", false, "x" + r(2), "x" + r(1)},
      {"\xF0\x9F\x98", false, r(3), r(1)},
      // Overlong forms, surrogates, values past U+10FFFF and lone continuation bytes.
      {"\xC0\xAF", false, r(2), r(2)},
      {"\xE0\x80\xAF", false, r(3), r(3)},
      {"\xED\xA0\x80", false, r(3), r(3)},
      {"\xF4\x90\x80\x80", false, r(4), r(4)},
      {"\xF5\x80", false, r(2), r(2)},
      {"\x80\xBF", false, r(2), r(2)},
      // Valid text on both sides of the fault, and long runs for the block-wise scans.
      {std::string(40, 'a') + "\xC3" + std::string(40, 'b') + "\xC3\xA9", false,
       std::string(40, 'a') + R + std::string(40, 'b') + "\xC3\xA9",
       std::string(40, 'a') + R + std::string(40, 'b') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vz::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(vz::lossy_each_byte(c.in), c.each_byte) << c.in;
    EXPECT_EQ(per_run(c.in), c.per_run) << c.in;
    EXPECT_TRUE(vz::is_valid_utf8(vz::lossy_each_byte(c.in))) << c.in;
  }
}

TEST(CommonUtf8, ValidationAgreesWithTheByteWiseCheck) {
  vz::test::with_both_scans([&] {
    // Every sequence of one to four bytes from a set that covers each boundary of Table 3-7, at
    // every offset in a 32-byte block and across blocks, in ASCII and in valid multi-byte text.
    const std::vector<unsigned char> bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                              0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3,
                                              0xF4, 0xF5, 0xFF};
    const std::string fills[] = {std::string(80, 'x'), [] {
                                   std::string s;
                                   while (s.size() < 80) s += "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";
                                   return s;
                                 }()};
    size_t checked = 0;
    for (const std::string& fill : fills) {
      for (unsigned char a : bytes) {
        for (unsigned char b : bytes) {
          for (unsigned char c : {0x41, 0x80, 0x9F, 0xA0, 0xBF, 0xC3}) {
            for (unsigned char d : {0x80, 0xBF, 0x41}) {
              const std::string seq{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
              for (size_t len = 1; len <= 4; ++len) {
                for (size_t at : {0, 1, 29, 30, 31, 32, 33, 60, 63, 64, 76}) {
                  std::string s = fill;
                  s.insert(std::min(at, s.size()), seq.substr(0, len));
                  ASSERT_EQ(vz::is_valid_utf8(s), vz::utf8::is_valid(s)) << ::testing::PrintToString(s);
                  ++checked;
                }
              }
            }
          }
        }
      }
    }
    EXPECT_GT(checked, 100000u);
    // A text cut inside a character at its very end, and long texts with one fault far inside.
    std::string long_text;
    while (long_text.size() < 300000) long_text += "\xD0\xBF\xD1\x80\xD0\xB8 text ";
    EXPECT_TRUE(vz::is_valid_utf8(long_text));
    EXPECT_FALSE(vz::is_valid_utf8(long_text + "\xE6\x97"));
    std::string faulty = long_text;
    faulty[200001] = static_cast<char>(0xFF);
    EXPECT_FALSE(vz::is_valid_utf8(faulty));
  });
}

TEST(CommonUtf8, PrefixNeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"h\xC3\xA9llo", 0, ""},
      {"h\xC3\xA9llo", 99, "h\xC3\xA9llo"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      // Bytes that start no sequence count one character each.
      {"\xFF\xFE" "ab", 3, "\xFF\xFE" "a"},
      {"\xE2\x82" "A", 2, "\xE2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(vz::utf8_prefix(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(CommonUtf8, FloorStepsBackOverContinuationBytes) {
  const std::string text = "ab\xE2\x82\xAC" "cd";
  EXPECT_EQ(vz::utf8_floor(text, 1), 1u);
  EXPECT_EQ(vz::utf8_floor(text, 2), 2u);
  EXPECT_EQ(vz::utf8_floor(text, 3), 2u);
  EXPECT_EQ(vz::utf8_floor(text, 4), 2u);
  EXPECT_EQ(vz::utf8_floor(text, 5), 5u);
  EXPECT_EQ(vz::utf8_floor("\x80\x80", 1), 0u);
}

TEST(CommonText, UnsignedNumbers) {
  EXPECT_EQ(vz::parse_u64_decimal("0"), 0u);
  EXPECT_EQ(vz::parse_u64_decimal("+007"), 7u);
  EXPECT_EQ(vz::parse_u64_decimal("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "18446744073709551616", "1a", " 1", "++1"}) {
    EXPECT_FALSE(vz::parse_u64_decimal(bad)) << bad;
  }
  EXPECT_EQ(vz::parse_u64_hex("ffFF"), 0xFFFFu);
  EXPECT_EQ(vz::parse_u64_hex("+FFFFFFFFFFFFFFFF"), UINT64_MAX);
  for (const char* bad : {"", "g", "10000000000000000", "0x1"}) EXPECT_FALSE(vz::parse_u64_hex(bad)) << bad;
}

TEST(CommonText, FloatLiteralScan) {
  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {"0", true},       {"-12", true},    {"+3.5", true},  {".5", true},      {"5.", true},
      {"1e10", true},    {"1E-7", true},   {"2.5e+3", true}, {"inf", true},    {"-Infinity", true},
      {"NaN", true},     {"+nan", true},   {"", false},     {"+", false},      {"-", false},
      {".", false},      {"1e", false},    {"1e+", false},  {"e5", false},     {"--1", false},
      {"-+1", false},    {"1.2.3", false}, {"0x10", false}, {" 1", false},     {"1 ", false},
      {"infinit", false}, {"nanx", false}, {"true", false}, {"1_000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vz::reads_as_float(c.text), c.reads) << c.text;
}

TEST(CommonText, TrimAndAsciiCase) {
  EXPECT_EQ(vz::trim(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(vz::trim("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero width space is not white space
  EXPECT_EQ(vz::ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_TRUE(vz::ascii_iequals("Distributed", "dISTRIBUTED"));
  EXPECT_FALSE(vz::ascii_iequals("abc", "abcd"));
  EXPECT_EQ(vz::blank_line_breaks("a\tb\r\n\nc \t d\x01\n"), "a b c   d\x01 ");
}

TEST(CommonSecrets, CredentialNames) {
  struct Case {
    const char* name;
    bool credential;
  };
  const Case cases[] = {
      {"password", true},    {"DB_PASSWD", true},     {"client_secret", true}, {"token", true},
      {"X-Api-Key", true},   {"apikey", true},        {"api_key", true},       {"Authorization", true},
      {"Set-Cookie", true},  {"postgres_password", true}, {"key_bits", false}, {"enable_auth_analysis", false},
      {"Authentication", true}, {"user.session", true}, {"X-Session-Id", true},
      {"user", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vz::is_credential_name(c.name), c.credential) << c.name;
}

TEST(CommonSecrets, QueryParameters) {
  EXPECT_EQ(vz::mask_query("a=1&api_key=k&Token=t&x"), "a=1&api_key=****&Token=****&x");
  EXPECT_EQ(vz::mask_query(""), "");
  EXPECT_EQ(vz::mask_path_query("/v1/items?id=3&secret=s"), "/v1/items?id=3&secret=****");
  EXPECT_EQ(vz::mask_path_query("/v1/token/5"), "/v1/token/5");
}

TEST(CommonSecrets, CredentialParameterNames) {
  struct Case {
    const char* name;
    bool credential;
  };
  const Case cases[] = {
      {"token", true},          {"TOKEN", true},        {"access_token", true},   {"key", true},
      {"Key", true},            {"api_key", true},      {"apikey", true},         {"apiKey", true},
      {"x-api-key", true},      {"AccessKey", true},    {"subscription-key", true}, {"password", true},
      {"pwd", true},            {"pass", true},         {"secret", true},         {"client_secret", true},
      {"signature", true},      {"X-Amz-Signature", true}, {"sig", true},         {"SIG", true},
      {"auth", true},           {"x.auth", true},       {"jwt", true},            {"X-Amz-Credential", true},
      {"api%5Fkey", true},      {"%74oken", true},      {"session_id", true},
      {"id", false},            {"page", false},        {"keyword", false},       {"design", false},
      {"author", false},        {"signal", false},      {"passage", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vz::is_credential_parameter(c.name), c.credential) << c.name;
}

// Every URL a log record shows goes through mask_url: user information and the values of
// credential parameters of the query and the fragment are masked, the rest stays as it was.
TEST(CommonSecrets, LoggedUrls) {
  struct Case {
    const char* url;
    const char* shown;
    bool database_host = false;  // shown as a configured database host (mask_database_host)
  };
  const Case cases[] = {
      {"https://h.example/v1/config?token=KEY", "https://h.example/v1/config?token=****"},
      {"http://127.0.0.1:8/?Token=KEY/v1/config", "http://127.0.0.1:8/?Token=****"},
      {"http://127.0.0.1:8/?a=b/?token=KEY/v1", "http://127.0.0.1:8/?a=b/?token=****"},
      {"https://h.example?a=1&API_KEY=KEY&b=2", "https://h.example?a=1&API_KEY=****&b=2"},
      {"https://h.example/p?sig=KEY;page=3", "https://h.example/p?sig=****;page=3"},
      {"https://h.example/p?key", "https://h.example/p?key"},  // no value
      {"https://h.example/p?key=", "https://h.example/p?key=****"},
      {"https://h.example/cb#access_token=KEY&state=s", "https://h.example/cb#access_token=****&state=s"},
      {"https://h.example/p?x=1#frag", "https://h.example/p?x=1#frag"},
      {"https://h.example/p#a?token=KEY", "https://h.example/p#a?token=****"},
      {"https://user:KEY@h.example/p?token=KEY", "https://user:****@h.example/p?token=****"},
      {"https://KEY@h.example/p", "https://****@h.example/p"},
      {"https://h.example/p@q?id=1", "https://h.example/p@q?id=1"},
      {"user:KEY@host", "user:****@host"},
      {"name@host", "name@host"},  // no scheme: an address, not a credential
      {"/v1/config?password=KEY", "/v1/config?password=****"},
      {"https://h.example/v1/token/abc", "https://h.example/v1/token/abc"},
      {"", ""},
      // A password may hold any character: it runs to the last "@".
      {"postgresql://u:S3cr%40tPW@127.0.0.1:5432/db", "postgresql://u:****@127.0.0.1:5432/db"},
      {"postgresql://u:pa/ss@127.0.0.1:5432/db", "postgresql://u:****@127.0.0.1:5432/db"},
      {"postgresql://u:p#w@127.0.0.1/db?sslmode=require", "postgresql://u:****@127.0.0.1/db?sslmode=require"},
      {"postgresql://u:p:w@rd@127.0.0.1/db", "postgresql://u:****@127.0.0.1/db"},
      {"https://u:p?w@h.example/p?token=KEY", "https://u:****@h.example/p?token=****"},
      {"u:p/a#s@s:w@127.0.0.1", "u:****@127.0.0.1"},
      // Without user information in the authority, an "@" behind a host with a port is in the
      // path, the query or the fragment.
      {"http://127.0.0.1:9/team@acme/api", "http://127.0.0.1:9/team@acme/api"},
      {"https://h.example:8/p?m=a@b&token=KEY", "https://h.example:8/p?m=a@b&token=****"},
      {"http://[::1]:9/a:b@c", "http://[::1]:9/a:b@c"},
      {"h.example:5432/x@y", "h.example:5432/x@y"},
      {"http://h:12?next=a@b", "http://h:12?next=a@b"},
      // With user information, another "@" anywhere after it may be the password's own, as users
      // write one raw: the user information runs to the last "@".
      {"postgresql://rel:Q@w/e#r:t'y\"Secr9@127.0.0.1:5/db", "postgresql://rel:****@127.0.0.1:5/db"},
      {"http://u:KEY@127.0.0.1:9/team@acme", "http://u:****@acme"},
      {"https://TOKEN@h.example:8/p@q", "https://****@q"},
      {"postgresql://u:p@h/db?x=a@b&password=KEY", "postgresql://u:****@b&password=****"},
      // A database URL's path is its database's name: an "@" in it before the query ends a
      // password that began with digits and a "/"; one in the query is the query's.
      {"postgresql://rel:12345/abcdef@127.0.0.1:5432/db", "postgresql://rel:****@127.0.0.1:5432/db"},
      {"postgres://h:5432/db?user=me@srv&password=KEY", "postgres://h:5432/db?user=me@srv&password=****"},
      // In the query, an "@" that no "=" precedes within its parameter ends such a password too
      // (parameters end at "&" or a later "?"); then the user information runs to the last "@".
      {"postgresql://rel:12345/Kq7Z?Wr9xVb@127.0.0.1:1/obo_test", "postgresql://rel:****@127.0.0.1:1/obo_test"},
      {"postgresql://rel:12345/Kq7Z?Wr9@xVb@127.0.0.1:1/obo_test", "postgresql://rel:****@127.0.0.1:1/obo_test"},
      {"postgresql://rel:12345/Kq/7Z?Wr9xVb@127.0.0.1:1/obo_test", "postgresql://rel:****@127.0.0.1:1/obo_test"},
      {"postgresql://rel:12345/Kq 7Z?Wr9 xVb@127.0.0.1:1/obo_test", "postgresql://rel:****@127.0.0.1:1/obo_test"},
      {"postgresql://rel:12345/Kq:7Z?Wr9:xVb@127.0.0.1:1/obo_test", "postgresql://rel:****@127.0.0.1:1/obo_test"},
      {"POSTGRES://rel:12345/Kq7Z?Wr9xVb@127.0.0.1:1/obo_test", "POSTGRES://rel:****@127.0.0.1:1/obo_test"},
      {"postgresql://rel:12/a?b=c&d@h:1/db?sslmode=require", "postgresql://rel:****@h:1/db?sslmode=require"},
      {"postgresql://rel:12/a?b=c?d@h/db", "postgresql://rel:****@h/db"},
      {"postgresql://rel:12/ab@h/db?user=me@srv", "postgresql://rel:****@srv"},
      {"postgresql://h:5432/db?user=me@srv", "postgresql://h:5432/db?user=me@srv"},
      {"postgresql://h:5432/db?sslmode=require&user=me@srv", "postgresql://h:5432/db?sslmode=require&user=me@srv"},
      // An IPv6 address in brackets is a host, with or without a port, first of a list too; user
      // information stands before it.
      {"postgresql://[::1]:1/team@acme", "postgresql://[::1]:1/team@acme"},
      {"postgresql://[::1]/team@acme", "postgresql://[::1]/team@acme"},
      {"postgres://[fe80::1%25eth0]:5432/db?x@y", "postgres://[fe80::1%25eth0]:5432/db?x@y"},
      {"postgresql://[::1]:1,[::2]:2/team@acme", "postgresql://[::1]:1,[::2]:2/team@acme"},
      {"http://[::1]/a:b@c", "http://[::1]/a:b@c"},
      {"postgresql://u:p@[::1]:5432/db", "postgresql://u:****@[::1]:5432/db"},
      {"postgresql://u:12/ab?c@[::1]:5/db", "postgresql://u:****@[::1]:5/db"},
      // The database client looks for user information up to the first "/" only.
      {"postgresql://u:5432?Kx9@127.0.0.1/db", "postgresql://u:****@127.0.0.1/db"},
      {"postgres://u:12#x@h", "postgres://u:****@h"},
      // Its query runs to the end and only "&" separates parameters: the password is "a?b#c".
      {"postgresql://h/db?password=a?b#c&sslmode=require", "postgresql://h/db?password=****&sslmode=require"},
      {"postgresql://[::1?]:5/db?password=a#b", "postgresql://[::1?]:5/db?password=****"},
      // A host given as a connection string: the values of "password" and "sslpassword" as the
      // database client reads them, wherever they stand; the rest shows.
      {"host=127.0.0.1 port=5 password=KEY", "host=127.0.0.1 port=5 password=****"},
      {"host=127.0.0.1 port=1 password=Ab1Qz\\ Cd2ef", "host=127.0.0.1 port=1 password=****"},
      {"password=Ab1Qz\\ Cd2ef host=h", "password=**** host=h"},
      {"host=h password = 'a b\\' c' user=u", "host=h password = **** user=u"},
      {"host=h password\t=\t'a\\\\ \\' b' port=5", "host=h password\\t=\\t**** port=5"},
      {"host=h password='a b'port=5", "host=h password=****port=5"},
      {"password=a\\ b host=h password='c d' port=5", "password=**** host=h password=**** port=5"},
      {"host=h sslpassword=KEY dbname=d", "host=h sslpassword=**** dbname=d"},
      {"host=h password= user=u", "host=h password= ****"},  // the client's password is "user=u"
      {"host=h password='a b user=u", "host=h password=****"},  // never closed: fail closed
      {"host=h password=ab\\", "host=h password=****"},
      {"junk password=a\\ b", "junk password=****"},  // refused by the client: masked all the same
      {"127.0.0.1,h password=a\\ b", "127.0.0.1,h password=****"},
      {"host=h dbname=password", "host=h dbname=password"},
      {"host='h password=x' port=5", "host='h password=x' port=5"},  // the client's host name
      // Control characters of a URL from a reply are escaped.
      {"https://h.example/f.txt\rX-Inj: 1\n", "https://h.example/f.txt\\rX-Inj: 1\\n"},
      // No host name holds an "@": a database host that does shows nothing before its last one,
      // however the URL is written around the user information.
      {" postgresql://rel:12345/Kq7Z@127.0.0.1:1/db", "****@127.0.0.1:1/db", true},
      {"\"postgresql://rel:12345/Kq7Z@127.0.0.1:1/db\"", "****@127.0.0.1:1/db\"", true},
      {"postgresql+psycopg2://rel:12345/Kq7Z@h/db", "****@h/db", true},
      {"jdbc:postgresql://rel:12345/Kq7Z@h/db?password=Kq7Z", "****@h/db?password=****", true},
      {"rel:12345/Kq7Z@h", "****@h", true},
      {"dbname=postgresql://rel:12345/Kq7Z@h/db", "****@h/db", true},
      {"postgresql://rel:12345/Kq7Z?ab=Wr9xVb@127.0.0.1:1/db", "****@127.0.0.1:1/db", true},
      {"postgresql://[dead:beef]:12345/Kq7Z@h/db", "****@h/db", true},
      {"postgresql://[::1]:1/team@acme", "****@acme", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.database_host ? vz::mask_database_host(c.url) : vz::mask_url(c.url), c.shown) << c.url;
  }
  // A leading "@" names a socket in the abstract namespace; no "@" at all, a host or a list.
  EXPECT_FALSE(vz::host_holds_user_information("@pg-socket"));
  EXPECT_FALSE(vz::host_holds_user_information("[::1],db.example"));
  EXPECT_TRUE(vz::host_holds_user_information("u:pw@db.example"));
  EXPECT_EQ(vz::url_credentials("postgresql://u:p/a#s@s:w@127.0.0.1/db").value_or("-"), "p/a#s@s:w");
  EXPECT_EQ(vz::url_credentials("https://TOKEN@h.example/p").value_or("-"), "TOKEN");
  EXPECT_EQ(vz::url_credentials("http://u:pw@h:9/a@b").value_or("-"), "pw@h:9/a");
  EXPECT_FALSE(vz::url_credentials("name@host"));
  EXPECT_FALSE(vz::url_credentials("https://h.example:8/p"));
  EXPECT_FALSE(vz::url_credentials("http://127.0.0.1:9/team@acme/api"));
  EXPECT_EQ(vz::url_credentials("postgresql://rel:12345/Kq7Z?Wr9@xVb@127.0.0.1:1/db").value_or("-"), "12345/Kq7Z?Wr9@xVb");
  EXPECT_FALSE(vz::url_credentials("postgresql://[::1]:1/team@acme"));
  EXPECT_FALSE(vz::url_credentials("postgresql://h:5432/db?user=me@srv"));
}

// Replies and error texts quote URLs among other text.
TEST(CommonSecrets, UrlsInText) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {R"({"path": "/?token=KEY/v1/storage/a", "n": 1})", R"({"path": "/?token=****", "n": 1})"},
      {"GET /v1/x?page=2&API_KEY=KEY HTTP/1.1", "GET /v1/x?page=2&API_KEY=**** HTTP/1.1"},
      {"see https://u:pw@h.example/p and #access_token=KEY;x=1", "see https://u:****@h.example/p and #access_token=****;x=1"},
      {"from https://TOKEN@h.example/p", "from https://****@h.example/p"},
      {"see http://u:pw@h/a@b and c@d", "see http://u:****@b and c@d"},
      {R"({"url": "postgresql://rel:Q@w/e#r:tySecr9@127.0.0.1:5/db", "n": "a@b"})",
       R"({"url": "postgresql://rel:****@127.0.0.1:5/db", "n": "a@b"})"},
      {"mail a@b.example, ?id=3&q=free text", "mail a@b.example, ?id=3&q=free text"},
      // Read as mask_url reads them: the credentials of URLs in the text, the rest as it is.
      {R"(host name "postgresql://rel:12345/Kq7Z?Wr9@xVb@127.0.0.1:1/db" to address)",
       R"(host name "postgresql://rel:****@127.0.0.1:1/db" to address)"},
      {"at http://u:pa/ss@h/x, postgresql://[::1]:1/team@acme and postgresql://h:5/db?user=me@srv",
       "at http://u:****@h/x, postgresql://[::1]:1/team@acme and postgresql://h:5/db?user=me@srv"},
      // URLs in the path or the query of another.
      {"postgresql://h:1/db?a=b@c&next=postgresql://h:2/d?user=me@srv",
       "postgresql://h:1/db?a=b@c&next=postgresql://h:2/d?user=me@srv"},
      {"postgresql://h:1/db?a=postgresql://rel:2/c@d/db", "postgresql://h:1/db?a=postgresql://rel:****@d/db"},
      {"x://h:1/postgresql://h:2/postgresql://h:3/d?u=v@w", "x://h:1/postgresql://h:2/postgresql://h:3/d?u=v@w"},
      // A URL ends where the text around it ends it (a quote, escaped in a JSON text quoted in
      // another, too), and a database URL may name a list of hosts: ordinary texts show as written.
      {"dsn='https://api.example',owner='ops@example.com'", "dsn='https://api.example',owner='ops@example.com'"},
      {R"({"error": "{\"url\":\"https://api.example\",\"members\":[\"m1\",\"m2\"],\"owner\":\"ops@example.com\"}"})",
       R"({"error": "{\"url\":\"https://api.example\",\"members\":[\"m1\",\"m2\"],\"owner\":\"ops@example.com\"}"})"},
      {"postgresql://h1.example:5432,h2.example:5432/app?user=me@srv",
       "postgresql://h1.example:5432,h2.example:5432/app?user=me@srv"},
      {"dsn='postgresql://u:pw@h/db',owner='ops@example.com'", "dsn='postgresql://u:****@h/db',owner='ops@example.com'"},
      {R"({\"url\":\"https://u:pw@h.example/p\",\"owner\":\"ops@example.com\"})",
       R"({\"url\":\"https://u:****@h.example/p\",\"owner\":\"ops@example.com\"})"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vz::mask_urls_in_text(c.text), c.shown) << c.text;
}

// A remembered credential is masked wherever it stands, in the forms a URL or a JSON text gives it.
TEST(CommonSecrets, KnownSecretsAreMaskedByValue) {
  EXPECT_FALSE(vz::mask_known_secrets("nothing remembered matches here"));
  vz::remember_secret("k3y/with+\"quote");
  vz::remember_secret("short");  // too short to stand for itself
  vz::remember_url_secrets("https://h.example/?q=1&token=T0k%40en1#frag");
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"Bearer k3y/with+\"quote", "Bearer ****"},
      {"/?x=k3y%2Fwith%2B%22quote&y", "/?x=****&y"},
      {"/?x=k3y%2fwith%2b%22quote", "/?x=****"},
      {R"({"seen": "k3y/with+\"quote"})", R"({"seen": "****"})"},
      {"T0k%40en1 and T0k@en1, twice: T0k@en1", "**** and ****, twice: ****"},
      {"short and 1", "short and 1"},
      {"q=1", "q=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(vz::without_known_secrets(c.text), c.shown) << c.text;
  EXPECT_FALSE(vz::mask_known_secrets("no credential here"));
}

// A host text's credentials as the database client reads them, and the host as it quotes it: whole,
// or each host of a list separated by "," (a record's debug form escapes quotes and backslashes).
TEST(CommonSecrets, HostCredentialsAreRememberedAsTheDatabaseClientReadsThem) {
  vz::remember_url_secrets("host=127.0.0.1 port=5 password=L0ngPassw0rd");
  vz::remember_url_secrets("host=127.0.0.1 password=Pw1");
  vz::remember_url_secrets(R"(host=127.0.0.1 port=1 password=Ab1Qz\ Cd2ef sslpassword='It\'s k\\ey')");
  vz::remember_url_secrets(R"(postgresql://rel:Q@w/e#r:t'y"Secr9@127.0.0.1:5/db)");
  vz::remember_url_secrets("postgresql://u:Libpq%2FPw@w/x@127.0.0.1/db");
  vz::remember_url_secrets("postgresql://u:Vb3k,Wn8j@127.0.0.1:1/db");
  vz::remember_url_secrets("host=127.0.0.1 password=Pk2wXy,q9,Zm3v port=1");
  vz::remember_url_secrets("postgresql://rel:12345/Kq7Z?Wr9xVb@127.0.0.1:1/obo_test");
  vz::remember_url_secrets("postgresql://[::1]:1/team@acme");
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {R"(could not translate host name "host=127.0.0.1 port=5 password=L0ngPassw0rd")",
       R"(could not translate host name "host=127.0.0.1 port=5 password=****")"},
      {R"(host name "host=127.0.0.1 password=Pw1" and Pw1)", R"(host name "host=127.0.0.1 password=****" and Pw1)"},
      // Written with escapes, read without them.
      {R"(host "host=127.0.0.1 port=1 password=Ab1Qz\ Cd2ef sslpassword='It\'s k\\ey'")",
       R"(host "host=127.0.0.1 port=1 password=**** sslpassword=****")"},
      {R"(Io("host \"host=127.0.0.1 port=1 password=Ab1Qz\\ Cd2ef sslpassword='It\\'s k\\\\ey'\""))",
       R"(Io("host \"host=127.0.0.1 port=1 password=**** sslpassword=****\""))"},
      {"Ab1Qz Cd2ef, It's k\\ey", "****, ****"},
      // A password written raw in a URL, and what the database client takes from it.
      {R"(host name "postgresql://rel:Q@w/e#r:t'y"Secr9@127.0.0.1:5/db" to address)",
       R"(host name "postgresql://rel:****@127.0.0.1:5/db" to address)"},
      {R"(Io("host name \"postgresql://rel:Q@w/e#r:t'y\"Secr9@127.0.0.1:5/db\""))",
       R"(Io("host name \"postgresql://rel:****@127.0.0.1:5/db\""))"},
      {"Libpq/Pw and Libpq%2FPw", "**** and ****"},
      // Each host of a list, however short the part of the password it holds.
      {R"(host name "postgresql://u:Vb3k" to address; host name "Wn8j@127.0.0.1:1/db" to address)",
       R"(host name "postgresql://u:****" to address; host name "****@127.0.0.1:1/db" to address)"},
      {R"("host=127.0.0.1 password=Pk2wXy"; "q9"; "Zm3v port=1")",
       R"("host=127.0.0.1 password=****"; "****"; "**** port=1")"},
      // A password beginning with digits and a "/", with a "?"; a host that has none.
      {R"(host name "postgresql://rel:12345/Kq7Z?Wr9xVb@127.0.0.1:1/obo_test" to address)",
       R"(host name "postgresql://rel:****@127.0.0.1:1/obo_test" to address)"},
      {"12345/Kq7Z?Wr9xVb, 12345%2FKq7Z%3FWr9xVb", "****, ****"},
      {R"(host name "postgresql://[::1]:1/team@acme" to address)",
       R"(host name "postgresql://[::1]:1/team@acme" to address)"},
  };
  for (const auto& c : cases) EXPECT_EQ(vz::without_known_secrets(c.text), c.shown) << c.text;
}

// The spellings a record or an error text may give a text: as given, made one line (the database
// client's messages), escaped as replies are (escape_controls) or quoted as a debug form (also
// after it was made one line), and in a JSON string as either kind of writer escapes it.
std::vector<std::string> spellings_of(const std::string& text) {
  std::vector<std::string> out{text, vz::blank_line_breaks(text), vz::escape_controls(text), vz::quoted(text),
                               vz::quoted(vz::blank_line_breaks(text))};
  for (const std::string& t : {text, vz::escape_controls(text), vz::quoted(text)}) {
    out.push_back(nlohmann::json(t).dump());
    out.push_back(nlohmann::json(t).dump(-1, ' ', true));  // every character beyond ASCII escaped
  }
  return out;
}

// A password holding a control character, a line or paragraph separator or a quote, in a host
// given as a connection string or a URL (raw or percent-encoded) and in the password field, shows
// in no spelling of a message that quotes it, whatever became of those characters there.
TEST(CommonSecrets, PasswordsHoldingControlCharactersAreMaskedInEverySpelling) {
  const char* controls[] = {"\t", "\n", "\r", "\r\n", "\x01", "\x7f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\"\\"};
  // The host and the password the database client reads in it: {0} and {2} the password's parts
  // around {1}, the characters as the host gives them (a connection string with backslashes
  // before those its values need them for), {3} percent-encoded.
  const std::pair<const char*, const char*> hosts[] = {
      {"host=127.0.0.1 port=1 password={0}{1}{2}", "{0}{1}{2}"},
      {"host=127.0.0.1 password='{0}{1}{2}' port=1", "{0}{1}{2}"},
      {"host=127.0.0.1 password='{1}{0}{1}{2}{1}' port=1", "{1}{0}{1}{2}{1}"},
      {"host=127.0.0.1 password={0}{1},{2} port=1", "{0}{1},{2}"},
      {"postgresql://u:{0}{1}{2}@127.0.0.1:1/db", "{0}{1}{2}"},
      {"postgresql://u:{0}{3}{2}@127.0.0.1:1/db", "{0}{1}{2}"},
      {"postgresql://127.0.0.1:1/db?password={0}{1}{2}&sslmode=disable", "{0}{1}{2}"},
      {"u:{0}{1}{2}@127.0.0.1", "{0}{1}{2}"},
  };
  int n = 0;
  for (const std::string control : controls) {
    std::string escaped, encoded;
    for (const char c : control) {
      if (c == '\t' || c == '\n' || c == '\r' || c == '\\' || c == '\'') escaped += '\\';
      escaped += c;
    }
    for (const char c : control) encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    for (const auto& [host_form, password_form] : hosts) {
      const std::string first = fmt::format("Fx{}q", ++n), second = fmt::format("Sy{}w", n);
      const bool connection_string = std::string_view(host_form).starts_with("host=");
      const std::string host =
          fmt::format(fmt::runtime(host_form), first, connection_string ? escaped : control, second, encoded);
      vz::remember_url_secrets(host);
      const std::string message = "could not translate host name \"" + host + "\" to address";
      std::vector<std::string> texts = spellings_of(message);
      const std::string password = fmt::format(fmt::runtime(password_form), first, control, second);
      for (const bool lower_hex : {false, true}) texts.push_back("GET /?p=" + vz::percent_encode(password, lower_hex));
      for (const std::string& text : texts) {
        const std::string shown = vz::without_known_secrets(text);
        EXPECT_EQ(shown.find(first), std::string::npos) << host << "\n" << text << "\n" << shown;
        EXPECT_EQ(shown.find(second), std::string::npos) << host << "\n" << text << "\n" << shown;
        EXPECT_NE(shown.find("****"), std::string::npos) << host << "\n" << text << "\n" << shown;
      }
    }
    const std::string password = fmt::format("Pf{}a", ++n) + control + fmt::format("Pf{}b", n);
    vz::remember_secret(password);
    for (const std::string& text : spellings_of("authentication with " + password + " failed")) {
      EXPECT_EQ(vz::without_known_secrets(text).find("Pf"), std::string::npos) << text;
    }
  }
}

// How records show such a host: the rest of it as the record spells it.
TEST(CommonSecrets, AHostHoldingControlCharactersShowsInTheRecordsSpelling) {
  vz::remember_url_secrets("host=127.0.0.1 password='Qt1a\tQt2b' port=1");
  vz::remember_url_secrets("host=127.0.0.1\nport=1 password=Nl1b\\\nNl2d");
  vz::remember_url_secrets("postgresql://u:Tb1a\tTb\"2b@127.0.0.1:1/db");
  vz::remember_url_secrets(std::string("host=127.0.0.1 password=Nu1Qz\0Cd2ef port=1", 42));
  vz::remember_url_secrets(std::string("postgresql://u:Nu2Qz\0Cd3ef@127.0.0.1,h/db", 41));
  vz::remember_url_secrets(std::string("postgresql://u:Nu3Qz,Nu4Qz9\0Cd4ef@127.0.0.1/db", 46));
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"host name \"host=127.0.0.1 password='Qt1a\tQt2b' port=1\"", "host name \"host=127.0.0.1 password=**** port=1\""},
      {"host name \"host=127.0.0.1 password='Qt1a Qt2b' port=1\"", "host name \"host=127.0.0.1 password=**** port=1\""},
      {R"(Io("host name \"host=127.0.0.1 password='Qt1a\tQt2b' port=1\""))",
       R"(Io("host name \"host=127.0.0.1 password=**** port=1\""))"},
      {"\"host=127.0.0.1 port=1 password=Nl1b\\ Nl2d\"", "\"host=127.0.0.1 port=1 password=****\""},
      {R"(Io("host name \"host=127.0.0.1\nport=1 password=Nl1b\\\nNl2d\""))",
       R"(Io("host name \"host=127.0.0.1\nport=1 password=****\""))"},
      {R"({"host": "host=127.0.0.1\u000aport=1 password=Nl1b\\\u000aNl2d"})",
       R"({"host": "host=127.0.0.1\u000aport=1 password=****"})"},
      {R"({"host": "host=127.0.0.1\u000Aport=1 password=Nl1b\\\u000ANl2d"})",
       R"({"host": "host=127.0.0.1\u000Aport=1 password=****"})"},
      {"\"postgresql://u:Tb1a Tb\"2b@127.0.0.1:1/db\"", "\"postgresql://u:****@127.0.0.1:1/db\""},
      {R"(Io("\"postgresql://u:Tb1a\tTb\"2b@127.0.0.1:1/db\""))", R"(Io("\"postgresql://u:****@127.0.0.1:1/db\""))"},
      {R"(Io("\"postgresql://u:Tb1a Tb\"2b@127.0.0.1:1/db\""))", R"(Io("\"postgresql://u:****@127.0.0.1:1/db\""))"},
      // A client that reads the host as far as its NUL quotes that much of it.
      {"host name \"host=127.0.0.1 password=Nu1Qz\"", "host name \"host=127.0.0.1 password=****\""},
      {"host name \"postgresql://u:Nu2Qz\"", "host name \"postgresql://u:****\""},
      {"host \"postgresql://u:Nu3Qz\", host \"Nu4Qz9\"", "host \"postgresql://u:****\", host \"****\""},
  };
  for (const auto& c : cases) EXPECT_EQ(vz::without_known_secrets(c.text), c.shown) << c.text;
}

}  // namespace
