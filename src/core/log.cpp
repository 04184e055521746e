/*
 * Stamps a log text with clock readings and hands it to the runtime log file, the console store
 * and standard output. The log calls differ in which lines they drop first and in the ConsoleRule
 * they give stamp_and_dispatch, which stamps once so that the sinks carry the same times. The file
 * sink runs under g_runtime_diag_log_mutex and releases it before the console sink takes the mutex
 * given to attach_console_store, so the two are not nested here. append_log_line takes no lock
 * itself and serves the crash logs as well as the runtime log.
 */
#include "core/log.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "core/build_info.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/text.h"
#include "platform/perf_counter.h"
#include "platform/process_signals.h"

std::atomic<bool> g_runtime_diag_log_enabled{false};
std::mutex g_runtime_diag_log_mutex;
// Set when the chain line has been seen and not cleared here, so a result line in a later text
// still counts.
std::atomic<bool> g_transport_chain_seen{false};
std::atomic<bool> g_transport_pass_shown{false};

namespace {

constexpr uint64_t kRotateAboveBytes = 16777215;
uint32_t g_rotation_counter = 0;  // guarded by g_runtime_diag_log_mutex

// The console sink's store and the mutex that guards it; the store is written
// before the lock is published, so a thread that sees the lock sees its store.
std::atomic<CompactedLogStore*> g_console_store{nullptr};
std::atomic<std::mutex*> g_console_lock{nullptr};

bool has_error_word(std::string_view text) {
  return contains_any_keyword(text, {"ERROR", "FAIL", "ABORT", "EXCEPTION", "UNAVAILABLE", "CRASH"});
}

bool has_hot_path_word(std::string_view text) {
  return contains_any_keyword(
      text, {"RTP_TRACE", "RTP_PACKET", "RTP_SEND", "SENDTO", "ALAC_LANE_PACKET", "QOALAC_PACKET",
             "AG0_APPLE_ORACLE_COMPARE", "AG0_APPLE_ORACLE_PACKET", "PACKET_DUMP", "SENDER_THREAD",
             "AUDIO_WORKER", "HOMEPOD_SPSC", "DDR_READER", "PT84", "PT85", "PT86",
             "MASTER_CLOCK_GRAPH_HEALTH_1S", "RECEIVER_PLL_1S"});
}

bool has_gui_keyword(std::string_view text) {
  return contains_any_keyword(
      text, {"BUILD_BANNER", "ALAC_BACKEND_DROPDOWN_READY", "ALAC_BACKEND_MODE_SELECTED", "HOTPATH_LOG_TOGGLE",
             "CONSOLE_LOG_", "PLAY_UI_PROFILE_CAPTURED", "RC2A5_SOURCE_CAPTURE_ORDER", "RC2A_SHADOW_SESSION_START",
             "RC2A_SHADOW_FINAL", "GUI_STATUS", "SYSVAD_DDR", "M1_M10_TRANSPORT_CHAIN", "TRANSPORT_RESULT",
             "RENDER_EXTENSION_RESULT", "Playback worker finished", "ACCEPTANCE_RESULT: PASS",
             "ACCEPTANCE_RESULT: FAIL", "M1-M10", "SESSION_HEALTH_FINAL", "STRICT_PATH_GUARD_ABORT",
             "SETUP_RECORD_ABORT", "Playback aborted", "AUDIO_WORKER_EXCEPTION", "UNHANDLED", "TERMINATE_HANDLER",
             "CRASH", "ERROR", "FAIL", "ABORT", "WSA", "RTP_TRACE_STEP_08_SENDTO_OK_FIRST_PACKET",
             "AG0_APPLE_ORACLE_RUNTIME_BEGIN", "AG0_APPLE_ORACLE_EXIT", "AG0_FULLCHAIN_TRANSITION",
             "packet_mode=escape_fallback reason=oracle_mismatch", "fallback_reason=oracle_mismatch",
             "oracle_no_mismatch_so_far=false", "daZOREzid_OracleLMQGold", "WIP016H11H_1000HZ_100S_USER_PROMPT",
             "WIP016H11H_1000HZ_100S_PROGRESS", "WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT",
             "WIP016H11H_LOG_TIMESTAMP_POLICY"});
}

bool verbose_console() {
  return env_flag("ZEVADEZ_GUI_VERBOSE_LOG") || env_flag("ZEVADEZ_VERBOSE") || env_flag("ZEVADEZ_CONSOLE_LOG");
}

void store_console_lines(std::initializer_list<std::string> lines) {
  std::mutex* const console_lock = g_console_lock.load(std::memory_order_acquire);
  if (console_lock == nullptr) return;
  CompactedLogStore& store = *g_console_store.load(std::memory_order_relaxed);
  // One lock covers the whole list, so another call's line cannot land between the chain and
  // result lines.
  std::lock_guard<std::mutex> lock(*console_lock);
  for (const std::string& line : lines) append_compacted_log_line(store, line);
}

void write_stdout_line(const std::string& stamped) {
  std::fwrite(stamped.data(), 1, stamped.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

enum class ConsoleRule { Keywords, Always, OnlyVerbose };

void stamp_and_dispatch(const std::string& text, bool to_stdout, ConsoleRule rule = ConsoleRule::Keywords) {
  const std::string stamped = append_log_stamp(text);
  write_runtime_diag_log(stamped);
  switch (rule) {
    case ConsoleRule::Keywords: admit_gui_log_line(stamped); break;
    case ConsoleRule::Always: store_console_lines({stamped}); break;
    case ConsoleRule::OnlyVerbose:
      if (verbose_console()) store_console_lines({stamped});
      break;
  }
  // ZEVADEZ_GUI_VERBOSE_LOG is not tested here: it widens the console but does not turn on
  // standard output.
  if (to_stdout && (env_flag("ZEVADEZ_CONSOLE_LOG") || env_flag("ZEVADEZ_VERBOSE"))) write_stdout_line(stamped);
}

}  // namespace

void attach_console_store(std::mutex& lock, CompactedLogStore& store) noexcept {
  g_console_store.store(&store, std::memory_order_relaxed);
  g_console_lock.store(&lock, std::memory_order_release);
}

bool contains_any_keyword(std::string_view text, std::initializer_list<const char*> keywords) {
  for (const char* keyword : keywords) {
    // An empty keyword would be found in any text and make every line match.
    if (keyword == nullptr || *keyword == '\0') continue;
    if (text.find(keyword) != std::string_view::npos) return true;
  }
  return false;
}

bool is_noisy_proof_line(std::string_view text) {
  // An error word outranks the noise list: "PCM_QUALITY_RESULT: FAIL" is kept,
  // "PCM_QUALITY_RESULT: PASS" is dropped.
  if (has_error_word(text)) return false;
  return contains_any_keyword(
      text, {"AUDIO_RENDER_HEALTH_1S", "M11_RENDER_CONTINUITY_PROOF", "M13_RECEIVER_VOLUME_SET_PARAMETER_OK",
             "M14_LOCAL_ALAC_DECODE_AUDIBLE_WAV_OK", "M15_FULL_STREAM_PCM_QUALITY_PROOF",
             "M15_FULL_STREAM_PCM_QUALITY_FINAL", "RENDER_CONTINUITY_RESULT", "RECEIVER_VOLUME_RESULT",
             "LOCAL_ALAC_DECODE_RESULT", "PCM_QUALITY_RESULT"});
}

std::string format_log_stamp() {
  const ClockStamp stamp = capture_clock_stamp();
  const NtpTime ntp = ntp_time_from_unix_ns(stamp.unix_ns);
  char buffer[512];
  // The temporary strings behind the two c_str() calls live until this statement ends, and
  // snprintf cuts the text at the buffer size.
  std::snprintf(buffer, sizeof buffer,
                " log_utc=%s log_unix_ns=%" PRIu64 " log_steady_ns=%" PRId64 " log_qpc=%" PRId64
                " log_qpc_freq=%" PRId64 " log_qpc_us=%" PRIu64 " log_ntp_sec=%" PRIu64 " log_ntp_frac=%" PRIu64
                " log_ntp64=%s log_stamp_source=system_clock_ns_plus_qpc",
                format_utc_ns(stamp.unix_ns).c_str(), stamp.unix_ns, stamp.steady_ns, stamp.qpc, stamp.qpc_freq,
                stamp.qpc_us, ntp.seconds, ntp.fraction, format_ntp64(ntp).c_str());
  return buffer;
}

std::string append_log_stamp(const std::string& text) {
  // Text that already carries either mark is returned as it is, so passing a line through twice
  // does not stamp it twice.
  if (text.find("log_unix_ns=") != std::string::npos || text.find("log_ntp64=") != std::string::npos) return text;
  return text + format_log_stamp();
}

void log_line(const std::string& text) {
  if (is_noisy_proof_line(text)) return;
  stamp_and_dispatch(text, true);
}

void log_hot_path_line(const std::string& text) {
  if (is_noisy_proof_line(text)) return;
  // "RTP_SEND ok" goes to no sink, not even the runtime log, while "RTP_SEND ERROR" passes.
  if (!has_error_word(text) && has_hot_path_word(text)) return;
  stamp_and_dispatch(text, false);
}

void log_plain_line(const std::string& text) { stamp_and_dispatch(text, true, ConsoleRule::Always); }

void log_diagnostic_line(const std::string& text) {
  if (is_noisy_proof_line(text)) return;
  stamp_and_dispatch(text, true, ConsoleRule::OnlyVerbose);
}

void log_section_header(const std::string& title) { log_line("=== " + title + " ==="); }

// One entry is several separate writes, so keeping the entries of two threads apart is up to the
// caller; write_runtime_diag_log holds its mutex across the call.
void append_log_line(const char* path, std::string_view line, bool with_banner) noexcept {
  const int fd = open_append_fd(path);
  if (fd < 0) return;
  if (with_banner) {
    const std::string_view banner = build_banner();
    write_all_fd(fd, banner.data(), banner.size());
    write_all_fd(fd, "\n", 1);
  }
  FixedText<64> time_text;
  append_utc_ms_text(time_text, system_clock_100ns());
  FixedText<128> prefix;
  prefix.append(time_text.view());
  prefix.append(" pid=");
  prefix.append_signed(current_process_id());
  prefix.append(" tid=");
  prefix.append_signed(current_thread_id());
  prefix.append(" ");
  write_all_fd(fd, prefix.data, prefix.size);
  write_all_fd(fd, line.data(), line.size());
  write_all_fd(fd, "\n", 1);
  close_fd(fd);
}

// The caller holds g_runtime_diag_log_mutex, which guards the counter. The size is looked at on
// calls 0, 128, 256 and so on, sparing a stat for each line, so the file can pass the limit until
// the next check.
void rotate_runtime_diag_log() {
  const uint32_t taken = g_rotation_counter++;
  if (taken % 128 != 0) return;
  struct stat st {};
  if (::stat(kRuntimeDiagLogName, &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) <= kRotateAboveBytes) return;
  // One previous file is kept. Appending opens the log by name each time, so the next line starts
  // a new file.
  std::remove(kRuntimeDiagLogPrevious);
  std::rename(kRuntimeDiagLogName, kRuntimeDiagLogPrevious);
}

void write_runtime_diag_log(const std::string& stamped_line) {
  try {
    std::lock_guard<std::mutex> lock(g_runtime_diag_log_mutex);
    // Tested before the rotation, so a disabled log neither moves files nor advances the counter.
    if (!g_runtime_diag_log_enabled.load()) return;
    rotate_runtime_diag_log();
    append_log_line(kRuntimeDiagLogName, stamped_line, false);
  } catch (...) {
    // The runtime log is best-effort by contract: its failures never reach the caller.
  }
}

// Finds a passing transport result that follows its chain line, in this text or an earlier one,
// and stores the canonical pair unless g_transport_pass_shown is already set. True means such a
// result was found, also when the pair was shown before.
bool dedupe_transport_pass(const std::string& text) {
  bool seen_here = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 128 && line.find(kCanonicalChainLine) != std::string_view::npos) {
      g_transport_chain_seen = true;
      seen_here = true;
    }
    if ((seen_here || g_transport_chain_seen) && line.size() > 21 &&
        line.find(kCanonicalResultLine) != std::string_view::npos) {
      if (!g_transport_pass_shown.exchange(true)) store_console_lines({kCanonicalChainLine, kCanonicalResultLine});
      return true;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return false;
}

void admit_gui_log_line(const std::string& stamped_text) {
  const bool verbose = verbose_console();
  // dedupe_transport_pass stands first because it must run for its side effects even when verbose;
  // a verbose console then stores the full text as well.
  if (dedupe_transport_pass(stamped_text) && !verbose) return;
  if (!verbose && !has_gui_keyword(stamped_text)) return;
  store_console_lines({stamped_text});
}
