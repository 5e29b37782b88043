// The machine's host name and the local address that outgoing traffic leaves from, as the event
// records name the observing machine. Neither is cached; neither fails.
#pragma once

#include <optional>
#include <string>

namespace vz::api {

// HOSTNAME when set and not empty, else the system host name, else the local address, else "".
std::string get_hostname();

// The system host name when it is valid UTF-8 and not empty.
std::optional<std::string> system_hostname();

// The IPv4 address the system would send from to two public resolvers or two common private
// gateways (the first that routes); a UDP connect sends nothing. None without any route.
std::optional<std::string> local_ip_address();

}  // namespace vz::api
