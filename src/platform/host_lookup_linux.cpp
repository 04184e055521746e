#include "platform/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

// One asynchronous lookup: the resolver writes into `request` until it is
// done, so the record stays where it is for as long as that takes.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
};

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Lookups a stop abandoned while the resolver still worked on them. Never
// destroyed: at the process's exit the resolver may still write into one.
struct Abandoned {
  std::mutex mutex;
  std::vector<std::unique_ptr<Lookup>> lookups;
};
Abandoned& abandoned() {
  static Abandoned* const list = new Abandoned;
  return *list;
}

void free_result(Lookup& lookup) {
  if (lookup.request.ar_result != nullptr) freeaddrinfo(lookup.request.ar_result);
  lookup.request.ar_result = nullptr;
}

// Frees the abandoned lookups the resolver has finished with.
void reap_abandoned() {
  Abandoned& list = abandoned();
  std::lock_guard<std::mutex> lock(list.mutex);
  std::erase_if(list.lookups, [](const std::unique_ptr<Lookup>& lookup) {
    if (gai_error(&lookup->request) == EAI_INPROGRESS) return false;
    free_result(*lookup);
    return true;
  });
}

void abandon(std::unique_ptr<Lookup> lookup) {
  if (gai_cancel(&lookup->request) != EAI_NOTCANCELED) {
    free_result(*lookup);
    return;
  }
  Abandoned& list = abandoned();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.lookups.push_back(std::move(lookup));
}

std::optional<std::string> numeric_text(const addrinfo& entry) {
  char host[NI_MAXHOST] = {};
  if (getnameinfo(entry.ai_addr, entry.ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return std::string(host);
}

std::vector<std::string> addresses_in_order(const addrinfo* list, bool prefer_ipv6) {
  std::vector<std::string> addresses;
  for (const int family : {prefer_ipv6 ? AF_INET6 : AF_INET, prefer_ipv6 ? AF_INET : AF_INET6}) {
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != family) continue;
      const std::optional<std::string> text = numeric_text(*entry);
      if (text && std::find(addresses.begin(), addresses.end(), *text) == addresses.end()) addresses.push_back(*text);
    }
  }
  return addresses;
}

// How often the wait looks at the stop flag.
constexpr long kStopLookNs = 20 * 1000 * 1000;

}  // namespace

HostLookupResult resolve_host_name(const std::string& name, bool prefer_ipv6, const std::atomic<bool>& stop) {
  reap_abandoned();
  // Once started, a lookup runs to the resolver's end whatever the stop: none
  // is started for a stop already raised.
  if (stop.load()) return {{}, true};
  auto lookup = std::make_unique<Lookup>();
  lookup->name = name;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[1] = {&lookup->request};
  if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) return {};
  while (gai_error(&lookup->request) == EAI_INPROGRESS) {
    if (stop.load()) {
      abandon(std::move(lookup));
      return {{}, true};
    }
    const timespec slice{0, kStopLookNs};
    (void)gai_suspend(requests, 1, &slice);
  }
  if (gai_error(&lookup->request) != 0) return {};
  const std::unique_ptr<addrinfo, AddrinfoFree> list(lookup->request.ar_result);
  lookup->request.ar_result = nullptr;
  return {addresses_in_order(list.get(), prefer_ipv6), false};
}
