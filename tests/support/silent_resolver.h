#pragma once
// A name server that never answers, for a test run inside a user, network and
// mount namespace of its own: the namespace's /etc/resolv.conf is replaced by
// one that names only this server, on loopback port 53, with the longest
// time-out and the most attempts the resolver allows (a lookup would hold its
// caller for minutes).
#include <filesystem>
#include <string>

class SilentResolver {
 public:
  // `dir` holds the replacement configuration; loopback must be up.
  explicit SilentResolver(const std::filesystem::path& dir);
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // Empty when the server listens and the configuration is in place; else why not.
  [[nodiscard]] const std::string& error() const { return error_; }
  // True once a query has reached the server, waiting up to `timeout_ms`.
  [[nodiscard]] bool query_arrived(int timeout_ms) const;

 private:
  int sock_ = -1;
  std::string error_;
};
