#include "sources/audio_file_check.h"

#include <filesystem>

bool validate_audio_file_path(const std::string& path, std::string& reason) {
  std::error_code ec;
  const std::filesystem::path p(path);
  const std::filesystem::file_status status = std::filesystem::status(p, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    reason = "file does not exist";
    return false;
  }
  if (ec) {
    reason = ec.message();
    return false;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    reason = kNotARegularFileReason;
    return false;
  }
  const uintmax_t size = std::filesystem::file_size(p, ec);
  if (ec) {
    reason = ec.message();
    return false;
  }
  if (size == 0) {
    reason = "empty audio file";
    return false;
  }
  return true;
}
