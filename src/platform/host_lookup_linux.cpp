#include "platform/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace {

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::optional<std::string> numeric_text(const addrinfo& entry) {
  char host[NI_MAXHOST] = {};
  if (getnameinfo(entry.ai_addr, entry.ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return std::string(host);
}

}  // namespace

std::optional<std::string> resolve_host_name(const std::string& name, bool prefer_ipv6) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) return std::nullopt;
  const std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
  const int preferred = prefer_ipv6 ? AF_INET6 : AF_INET;
  const addrinfo* chosen = nullptr;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (chosen == nullptr || (entry->ai_family == preferred && chosen->ai_family != preferred)) chosen = entry;
  }
  if (chosen == nullptr) return std::nullopt;
  return numeric_text(*chosen);
}
