#pragma once
// Network namespaces of a test's own. Nothing here touches the host's
// interfaces: every test body runs in a forked child inside a fresh user and
// network namespace that it configures itself.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

using NamespaceRun = duv_test::ForkedRun;

// Runs body in a child process inside a new user + network namespace (the
// caller's uid mapped to root there). The body's returned text comes back in
// the report. The child is killed when the deadline passes.
[[nodiscard]] NamespaceRun run_in_network_namespace(const std::function<std::string()>& body,
                                                    std::chrono::milliseconds deadline);

// Runs "ip" with the arguments in the current namespace; empty text on
// success, otherwise the command and its error output.
[[nodiscard]] std::string run_ip(const std::vector<std::string>& args);
// As run_ip, inside the network namespace of process pid (nsenter).
[[nodiscard]] std::string run_ip_in(int pid, const std::vector<std::string>& args);
// Writes one value into a /proc/sys file; empty text on success.
[[nodiscard]] std::string write_sysctl(const std::string& path, const std::string& value);
