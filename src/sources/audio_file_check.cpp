#include "sources/audio_file_check.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

bool refuse(std::string& reason, std::string text) {
  reason = std::move(text);
  return false;
}

// Only a missing last element is "does not exist": a folder on the way that
// may not be searched, or a file standing where a folder should be, is
// reported as the system names it.
std::string status_error_text(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return "file does not exist";
  return error.message();
}

}  // namespace

bool validate_audio_file_path(const std::string& path, std::string& reason) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return refuse(reason, status_error_text(error));
  if (status.type() != std::filesystem::file_type::regular) return refuse(reason, kNotARegularFileReason);
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return refuse(reason, error.message());
  if (size == 0) return refuse(reason, "empty audio file");
  // A regular file: opening it cannot block.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return refuse(reason, std::generic_category().message(errno));
  std::fclose(file);
  return true;
}
