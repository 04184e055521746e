/*
 * Holds the identity texts of the build as literals and hands them out through small getters. The
 * fix id and compiler macros feed both the banner and the separate getters, so a change to either
 * macro reaches all of them together.
 */
#include "core/build_info.h"

// The banner is assembled from literals by the preprocessor so that it exists
// before any code runs and reading it never allocates.
#define DUV_FIX_ID "duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP"
// Kept as a string, not a number, because adjacent literals are joined into the compiler tag.
#define DUV_COMPILER_VERSION "1944"

namespace {
constexpr std::string_view kBanner =
    "duVUrav_RC3A BUILD_BANNER: package=" DUV_FIX_ID " announcer=" DUV_FIX_ID
    " build_utc=unknown-build-time compiler=KVC-" DUV_COMPILER_VERSION
    " source=release-candidate strict_path_guard=duVUrav own_alac352=1 apple_alac=1 ffmpeg_alac=1"
    " strict_alac352=1 notes="
    "duVUrav RC3A counter-forensics and file-FSM cleanup derives only from "
    "duVUrav_RC3A_PRODUCTION_SOURCE_LAYOUT_19_FILES. It fixes false RC2A6 counter-reset events by comparing "
    "previous and current values in the same StreamHandle lifetime-counter domain, limits WASAPI generation "
    "evidence to WASAPI sessions, and gives Audio File shutdown a valid MediaPacedFeeding-to-DecoderDraining-"
    "to-Done or EOF-to-QueueDrained-to-Done transition. It preserves the 19-file production layout and makes "
    "no audio, ALAC, RTP, buffering, network, timing, source-policy, or GUI behavior change.";
}  // namespace

const char* build_id_text() { return "duVUrav"; }
const char* fix_id_text() { return DUV_FIX_ID; }
const char* telemetry_file_name() { return "duVUrav_RC2final_telemetry.json"; }
std::string compiler_tag() { return "KVC-" DUV_COMPILER_VERSION; }

// Builds a new string on each call, so unlike the banner it may allocate.
std::string build_fields() {
  return std::string("build_package=") + fix_id_text() + " fix_id=" + fix_id_text() + " strict_path_guard=duVUrav";
}
// The view points at a literal with static lifetime, so callers may keep it.
std::string_view build_banner() { return kBanner; }
