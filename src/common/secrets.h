// The one rule for credentials in log records and messages: which names hold credentials and how
// a credential, a URL's password or a JSON text's credential members are shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz {

// Whether a member, header, parameter or setting name looks like a credential's (ASCII case
// ignored): it holds "password", "passwd", "secret", "token", an API-key spelling,
// "authorization", "authentication", "cookie" or "session".
bool is_credential_name(std::string_view name);

// How a credential appears in a log record: "<empty>" for the empty text, the first four
// characters followed by "****" for a long key, "****" for anything shorter.
std::string mask_secret(std::string_view secret);

// Whether a query parameter's name looks like a credential's (ASCII case ignored, percent-escapes
// decoded): a credential name as above, or one holding "signature" or "credential", or one with a
// word (the parts between other characters than letters and digits) that is "key", "sig", "auth",
// "pwd", "pass" or "jwt" or ends in "key" ("accessKey", "x-api-key").
bool is_credential_parameter(std::string_view name);

// How every URL (or host text) appears in a log record: the password of its user information
// replaced by "****" (the user information as a whole when the URL has a scheme and no password:
// "https://TOKEN@host"), the values of credential parameters of its query and fragment
// ("?token=...", "#access_token=...") and of credential keywords of a host given as a
// connection string ("host=h password=...", read as the database client reads one: quoted,
// escaped, blanks around "=") as "****". Once the URL holds user information, it runs to the last
// "@" of the text ("postgresql://u:p@w/x#y@host": a password written raw); without it in the
// authority an "@" after a host with a port is in the path ("http://h:9/team@acme/api" shows as it
// is), except in a database URL: one in its path, or one in a parameter of its query that no "="
// precedes, ends a password beginning with digits and a "/" ("postgresql://u:12/ab@host",
// "postgresql://u:12/ab?cd@host"; "?user=me@srv" is the query's own). An authority that begins with
// an IPv6 address in brackets is a host ("postgresql://[::1]:1/team@acme" shows as it is). A
// database URL's authority ends at the first "/" only, as its client reads it. Control characters are
// escaped as escape_controls (common/debug_form.h) does.
std::string mask_url(std::string_view url);

// A query text with the values of its credential parameters ("api_key=...", "token=...") as "****".
std::string mask_query(std::string_view query);
// A path with the credential parameters of its "?query" part masked.
std::string mask_path_query(std::string_view path);

// A JSON text, possibly cut short, with the values of members whose names look like credentials
// shown as "****".
std::string mask_secret_members(std::string_view json_text);

// What mask_url hides of a URL's (or host text's) user information: the password, everything
// between the ":" after the user and the last "@" of the text (a password may hold any
// character), or, for a URL with a scheme and no password, the user information as a whole; none
// without either.
std::optional<std::string_view> url_credentials(std::string_view url);

// A free text (a service reply, an error text) with the URLs in it masked as mask_url does: the
// user information of each, read as mask_url reads it (to the last "@" of the URL), and the values
// of credential parameters wherever a "?", "&", ";" or "#" introduces them. A URL ends where the
// text around it ends it: at a blank or a line end, a quote (', " or \" in a JSON-escaped text),
// an angle bracket or a backquote; and a database URL's hosts may be a list ("h1:5432,h2:5432"),
// each with its port. Linear in the text.
std::string mask_urls_in_text(std::string_view text);

// Whether a database host text holds user information where a host name belongs: an "@" after its
// first character ("u:pw@host", a URL however written). No host name holds one; a leading "@"
// names a socket in the abstract namespace.
bool host_holds_user_information(std::string_view host);
// How a database host text appears in a record: one that holds user information as "****" and
// what follows its last "@" as mask_url shows it ("****@127.0.0.1:5432/db"); any other as
// mask_url shows it.
std::string mask_database_host(std::string_view host);

// The credentials the module holds (the service key, the database password, credentials in the
// configured hosts) are remembered here, so that every log record and every error text that
// leaves the module shows them as "****" whatever name or place they have there, and whatever
// became of their control characters and quotes on the way: as given or percent-decoded, each
// with its tabs and line breaks as blanks (a database client's message made one line), escaped
// as escape_controls or a debug form (quoted()) escapes them, JSON-escaped in any common style,
// read as Latin-1 (a header's value echoed by a server); and percent-encoded. Texts shorter than
// six bytes are not remembered (they would stand for parts of ordinary words). Never forgotten;
// cheap to read from any thread.
void remember_secret(std::string_view secret);
// The credentials of a host text: what mask_url masks of it, also as the database client reads
// it (a connection-string value unquoted and unescaped, a database URL's password up to the first
// "@"); and the host itself, and each host of it as a list separated by "," (the database client
// quotes each host it tried), shown as mask_url shows it, however short its credential; all of
// these also as far as the text's first NUL, where a client reading it ends. A host's spellings
// show the rest of it spelled alike.
void remember_url_secrets(std::string_view url);
// remember_url_secrets for a database host text; of one that holds user information, all that
// precedes its last "@" is remembered whole, beside the credentials mask_url finds in it.
void remember_database_host_secrets(std::string_view host);
// The text with every remembered credential as "****" (and a remembered host as mask_url shows
// it); none when it holds none (the common case,
// and the only one before a credential is remembered, which costs one atomic load).
std::optional<std::string> mask_known_secrets(std::string_view text);
// The same, always a text.
std::string without_known_secrets(std::string_view text);

}  // namespace vz
