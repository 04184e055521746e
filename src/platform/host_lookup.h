#pragma once
// A receiver's host name to the numeric address the program then uses as if
// it had been typed. Blocks the calling thread for the resolver's own time;
// never call it on the GTK thread.
#include <optional>
#include <string>

// The first address of the preferred family (IPv6 when prefer_ipv6, else
// IPv4), else the first of the other; an IPv6 link-local result keeps its
// "%zone". Empty when the name does not resolve.
[[nodiscard]] std::optional<std::string> resolve_host_name(const std::string& name, bool prefer_ipv6);
