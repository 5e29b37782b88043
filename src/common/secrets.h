// The one rule for credentials in log records and messages: which names hold credentials and how
// a credential, a URL's password or a JSON text's credential members are shown.
#pragma once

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
// "https://TOKEN@host"), and the values of credential parameters of its query and fragment
// ("?token=...", "#access_token=...") as "****".
std::string mask_url(std::string_view url);

// A query text with the values of its credential parameters ("api_key=...", "token=...") as "****".
std::string mask_query(std::string_view query);
// A path with the credential parameters of its "?query" part masked.
std::string mask_path_query(std::string_view path);

// A JSON text, possibly cut short, with the values of members whose names look like credentials
// shown as "****".
std::string mask_secret_members(std::string_view json_text);

}  // namespace vz
