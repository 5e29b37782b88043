/*
 * Names the machine by falling back from the environment to the system and then to the network,
 * with a later source asked only when the earlier ones gave nothing usable. The address is found
 * by connecting a UDP socket and reading back which local end the kernel chose.
 */
#include "api/host.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/util.h"

namespace vz::api {

std::optional<std::string> system_hostname() {
  char buf[HOST_NAME_MAX + 1] = {0};
  // The zeroed last byte stays out of reach, so a name cut short without a terminator still ends
  // in NUL.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);  // cut at the first NUL
  if (name.empty() || !valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> local_ip_address() {
  static constexpr const char* kProbes[] = {"8.8.8.8", "1.1.1.1", "192.168.1.1", "10.0.0.1"};
  for (const char* probe : kProbes) {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(80);
    if (inet_pton(AF_INET, probe, &dest.sin_addr) != 1) continue;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The order matters: before connect picks a route, getsockname would report the wildcard
    // 0.0.0.0.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET;
    // Closed before the result is tested, so a failed probe leaks no descriptor.
    close(fd);
    if (!ok) continue;
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) continue;
    return std::string(text);
  }
  return std::nullopt;
}

std::string get_hostname() {
  // A HOSTNAME that is set but empty falls through to the system name.
  if (auto env = env_var("HOSTNAME"); env && !env->empty()) {
    VZ_DEBUG(kLogTarget, "get_hostname: HOSTNAME env var returned: {}", *env);
    return *env;
  }
  if (auto name = system_hostname()) {
    VZ_DEBUG(kLogTarget, "get_hostname: gethostname returned: {}", *name);
    return *name;
  }
  if (auto ip = local_ip_address()) {
    VZ_DEBUG(kLogTarget, "get_hostname: Empty hostname returning IP address: {}", *ip);
    return *ip;
  }
  VZ_DEBUG(kLogTarget, "get_hostname: Could not get hostname or IP address");
  return "";
}

}  // namespace vz::api
