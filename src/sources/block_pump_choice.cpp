#include "sources/block_pump_choice.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/env.h"
#include "core/text.h"
#include "sources/declared_audio.h"
#include "sources/whole_file_decode.h"

namespace {

constexpr std::array<std::string_view, 9> kBlockPumpExtensions = {".mp3", ".m4a", ".aac",  ".flac", ".ogg",
                                                                  ".opus", ".webm", ".mkv", ".mp4"};

}  // namespace

uint64_t env_u64_or_default(const char* name, uint64_t default_value) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return default_value;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  return end == value ? default_value : static_cast<uint64_t>(parsed);
}

bool is_block_pump_file(const std::string& path, const std::atomic<bool>* cancel) {
  const std::string extension = to_lower_copy(std::filesystem::path(path).extension().string());
  bool listed = false;
  for (const std::string_view candidate : kBlockPumpExtensions) listed = listed || extension == candidate;
  std::error_code ec;
  uint64_t size = 0;
  if (std::filesystem::exists(path, ec)) {
    size = std::filesystem::file_size(path, ec);
  }
  if (ec) return true;
  if (listed || size >= env_u64_or_default("DUVURAV_WIP016E_LARGE_FILE_BYTES", 536870912)) return true;
  // Whatever its name (an audiobook's .m4b, .mka, .aiff, ...): a file longer
  // than the whole-file route holds goes to the pump at once, rather than
  // being decoded up to that limit, found too long and started again; so does
  // an audio file whose headers do not say how long it is, which may be as
  // long as any.
  if (size == 0) return false;
  const DeclaredFrames declared = declared_output_frames(path, cancel);
  return declared.audio && (!declared.frames || *declared.frames > whole_file_decode_max_frames());
}

bool use_media_foundation_block_pump(const std::string& path, const std::atomic<bool>* cancel) {
  if (env_flag("DUVURAV_WIP016E_DISABLE_MEDIA_FOUNDATION_SOURCE_READER_BLOCK_PUMP")) return false;
  if (env_flag("DUVURAV_WIP016E_FORCE_MEDIA_FOUNDATION_SOURCE_READER_BLOCK_PUMP")) return true;
  return is_block_pump_file(path, cancel);
}
