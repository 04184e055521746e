#pragma once
// One checker for OpenSSL status codes: a failed call leaves nothing behind in
// the thread's error queue for an unrelated later call to trip over.
#include <openssl/err.h>

[[nodiscard]] inline bool openssl_ok(int status) {
  if (status == 1) return true;
  ERR_clear_error();
  return false;
}
