/*
 * Runs the reference encoder and the own encoder over the same blocks on a worker thread and
 * counts how often their packets agree. A submitter copies a block into a bounded queue under
 * queue_mutex and wakes the worker, which encodes it twice, checks both packets, updates the
 * counters and gates, and then traces the result. The worker keeps one encoder of each kind and
 * feeds them in queue order. A gate opens after consecutive_required successes in a row. Stopping
 * lets the queue drain before the thread is joined, and the destructor stops the runtime too.
 */
#include "alac/apple_oracle_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "alac/alac352_encoder.h"
#include "alac/alac352_verify.h"
#include "alac/alac_native_gate.h"
#include "alac/alac_reference_decode.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/process_signals.h"

namespace {

constexpr size_t kOwnPacketCapacity = 1412;
constexpr uint64_t kQuietAfter = 4;
constexpr uint64_t kQuietEvery = 128;

// The verdicts on one job. A length is 0 when its encoder failed, and the exact flags can be true
// only if the encoders they depend on succeeded.
struct JobOutcome {
  bool apple_ok = false;
  bool apple_pcm_exact = false;
  bool own_ok = false;
  bool qoown_pcm_exact = false;
  bool payload_bitexact = false;
  size_t apple_length = 0;
  size_t own_length = 0;
};

// The worker's encoders and buffers, set up once.
struct OracleWorkerKit {
  AlacEncoder reference;
  AlacFormatDescription input = alac_lane_input_format(44100, 2);
  AlacFormatDescription output = alac_lane_output_format(44100, 2, kOracleFrames);
  std::vector<uint8_t> cookie;
  Alac352EncoderState own_state;
  std::vector<uint8_t> apple_packet = std::vector<uint8_t>(kReferencePacketCapacity);
  std::vector<uint8_t> own_packet = std::vector<uint8_t>(kOwnPacketCapacity);
};

std::string event(const std::string& body) { return "zeVAdez AG0_APPLE_ORACLE_RUNTIME_" + body; }

// Set-up; false (with the event line traced) ends the worker.
bool set_up_worker(AppleOracleRuntime& rt, OracleWorkerKit& kit) {
  const int32_t rc = open_reference_encoder(rt.codec, kit.reference, kit.output);
  if (rc != 0) {
    hot_path_trace_sink(event("END: reason=Apple_ALAC_InitializeEncoder_failed status=" + std::to_string(rc)));
    return false;
  }
  // A size of 0, an oversized cookie and a failed fetch all arrive here as empty bytes and share
  // one event line.
  kit.cookie = read_reference_cookie(rt.codec, kit.reference, 2).bytes;
  if (kit.cookie.empty()) {
    hot_path_trace_sink(event("END: reason=Apple_ALACEncoder_GetMagicCookie_empty synthetic_cookie_fallback=false "
                              "action=disable_ag0_reference_worker"));
    return false;
  }
  std::string check;
  // One check is enough because this same cookie serves the reference decode of every later job.
  if (!check_exact_cookie_contract(kit.cookie, kOracleFrames, 44100, 2, &check)) {
    hot_path_trace_sink(event("END: reason=Apple_magic_cookie_contract_failed " + check));
    return false;
  }
  hot_path_trace_sink(event("BEGIN: asc_len=" + std::to_string(kit.cookie.size()) +
                            " input_bytes=1408 frames=352 consecutive_required=" +
                            std::to_string(rt.settings.consecutive_required)));
  return true;
}

// The three exact verdicts are separate: two packets can differ byte for byte and still both
// decode to the source PCM, which leaves only payload_bitexact false.
JobOutcome compare_job(AppleOracleRuntime& rt, OracleWorkerKit& kit, const OracleJob& job) {
  JobOutcome o;
  // The buffer is reused, so the pattern wipes the previous packet; bytes the encoder leaves
  // unwritten cannot pass for fresh output by matching an old result.
  std::memset(kit.apple_packet.data(), 0xA5, kit.apple_packet.size());
  int32_t status = 0;
  // The encoder is given samples over both channels, while the checks below take frames: 704
  // against 352 for a stereo block.
  o.apple_length = encode_reference_block(rt.codec, kit.reference, kit.input, kit.output, job.pcm.data(),
                                          static_cast<uint32_t>(job.pcm.size()), kit.apple_packet.data(),
                                          kit.apple_packet.size(), &status);
  o.apple_ok = o.apple_length != 0;
  o.apple_pcm_exact = o.apple_ok && reference_decode_matches(kit.cookie.data(), kit.cookie.size(),
                                                             kit.apple_packet.data(), o.apple_length,
                                                             job.pcm.data(), job.frames);
  const Alac352EncodeResult own = encode_ag0_packet(kit.own_state, job.pcm.data(), job.frames,
                                                    kit.own_packet.data(), kit.own_packet.size());
  o.own_ok = own.encode_ok;
  o.own_length = own.encode_ok ? own.packet_bytes : 0;
  o.qoown_pcm_exact =
      o.own_ok && verify_ag0_packet(&kit.own_state, kit.own_packet.data(), o.own_length, job.pcm.data(), job.frames).ok;
  // Equal lengths are required first, so that comparing own_length bytes covers both packets
  // completely.
  o.payload_bitexact = o.apple_ok && o.own_ok && o.apple_length == o.own_length &&
                       std::memcmp(kit.apple_packet.data(), kit.own_packet.data(), o.own_length) == 0;
  return o;
}

// Turns one outcome into counters and gates. A miss restarts its run of successes: with 8
// required, seven passes, one miss and eight more passes open the gate on the sixteenth job.
void count_job(AppleOracleRuntime& rt, const JobOutcome& o) {
  rt.last_apple_pcm_exact.store(o.apple_pcm_exact, std::memory_order_relaxed);
  rt.last_payload_bitexact.store(o.payload_bitexact, std::memory_order_relaxed);
  rt.last_qoown_pcm_exact.store(o.qoown_pcm_exact, std::memory_order_relaxed);
  const uint64_t required = rt.settings.consecutive_required;
  if (o.apple_pcm_exact) {
    rt.apple_pcm_exact_passes.fetch_add(1, std::memory_order_relaxed);
    if (++rt.consecutive_apple_passes >= required) rt.apple_reference_gate_passed.store(true);
  } else {
    rt.consecutive_apple_passes = 0;
    rt.apple_reference_gate_passed.store(false);
  }
  if (o.qoown_pcm_exact) rt.qoown_pcm_exact_passes.fetch_add(1, std::memory_order_relaxed);
  if (o.payload_bitexact) {
    rt.payload_bitexact_passes.fetch_add(1, std::memory_order_relaxed);
    if (++rt.consecutive_bitexact_passes >= required) rt.gate_bitexact_passed.store(true);
  } else {
    rt.consecutive_bitexact_passes = 0;
    // Unlike the reference gate above, which closes at any miss, this one stays open after a
    // mismatch unless reset_gate_on_mismatch is set, although its run starts again from 0.
    if (rt.reset_gate_on_mismatch) rt.gate_bitexact_passed.store(false);
  }
  // Last, so that a reader that sees the job counted also sees its passes.
  rt.compared.fetch_add(1, std::memory_order_release);
}

// Decides whether the COMPARE line is left out. A failed or inexact encode is always traced, and a
// payload mismatch is too when log_all_mismatches is set. Of the remaining jobs, 1 to 4 and then
// 128, 256 and so on are traced, unless log_all_passes asks for all.
bool is_quiet(const AppleOracleRuntime& rt, const JobOutcome& o, uint64_t compared) {
  const bool clean = o.apple_ok && o.apple_pcm_exact && o.own_ok && o.qoown_pcm_exact;
  return clean && !rt.settings.log_all_passes && (!rt.settings.log_all_mismatches || o.payload_bitexact) &&
         compared > kQuietAfter && compared % kQuietEvery != 0;
}

void trace_job(const AppleOracleRuntime& rt, const OracleWorkerKit& kit, const OracleJob& job, const JobOutcome& o) {
  // count_job has already run, so this number includes the current job and is 1 for the first.
  const uint64_t compared = rt.compared.load(std::memory_order_relaxed);
  if (!is_quiet(rt, o, compared)) {
    // Chooses only the wording of the action field; nothing is sent from here.
    const bool send = rt.gate_bitexact_passed.load() && rt.lab_send_allowed;
    hot_path_trace_sink(event("COMPARE: packet_index=" + std::to_string(job.packet_index) +
                              " apple_ok=" + bool_text(o.apple_ok) + " apple_bytes=" + std::to_string(o.apple_length) +
                              " qoown_ok=" + bool_text(o.own_ok) + " qoown_bytes=" + std::to_string(o.own_length) +
                              " payload_bitexact=" + bool_text(o.payload_bitexact) +
                              " action=" + (send ? "allow_ag0_lab_send" : "keep_escape_runtime_until_gate_pass")));
  }
  // Independent of the quiet rule: with dumping on, a job without a COMPARE line still has its
  // packets written out.
  if (rt.settings.dump_packets && o.apple_ok && o.own_ok) {
    for (const auto& line : dump_oracle_packet_hex("APPLE_HEX", job.packet_index, kit.apple_packet.data(),
                                                   o.apple_length, rt.settings.dump_bytes_per_line)) {
      hot_path_trace_sink(line);
    }
    for (const auto& line : dump_oracle_packet_hex("QOOWN_HEX", job.packet_index, kit.own_packet.data(),
                                                   o.own_length, rt.settings.dump_bytes_per_line)) {
      hot_path_trace_sink(line);
    }
  }
}

void run_apple_oracle_worker(AppleOracleRuntime& rt) {
  const ThreadFaultStack fault_stack;
  auto kit = std::make_unique<OracleWorkerKit>();
  // After a failed set-up no job is ever compared, so the gates keep their initial values, and
  // jobs still submitted fill the queue up to its capacity and then count as dropped.
  if (!set_up_worker(rt, *kit)) return;
  for (;;) {
    std::unique_lock lock(rt.queue_mutex);
    // The condition is tested before sleeping and after each wake-up, so a job queued before the
    // worker got here is found and a spurious wake-up does no harm.
    rt.queue_wake.wait(lock, [&] { return rt.stop_requested || !rt.jobs.empty(); });
    if (rt.jobs.empty()) break;  // stop requested and every queued job done
    // The job is copied out and the lock released before the slow encoding, so submitters do not
    // wait for a comparison.
    const OracleJob job = rt.jobs.front();
    rt.jobs.pop_front();
    lock.unlock();
    const JobOutcome outcome = compare_job(rt, *kit, job);
    count_job(rt, outcome);
    trace_job(rt, *kit, job, outcome);
  }
  hot_path_trace_sink(event("EXIT: compared=" + std::to_string(rt.compared.load()) +
                            " submitted=" + std::to_string(rt.submitted.load()) +
                            " dropped=" + std::to_string(rt.dropped.load())));
}

}  // namespace

uint64_t oracle_setting_u64(const char* name, uint64_t default_value) {
  return parse_oracle_setting_u64(std::getenv(name), default_value);
}

// Base 0 accepts decimal, hex and octal: "0x20" gives 32 and "010" gives 8. Trailing text is
// ignored, so "16abc" gives 16. A zero counts as unset, which means that no setting read this way
// can be 0 unless its default is.
uint64_t parse_oracle_setting_u64(const char* text, uint64_t default_value) {
  if (text == nullptr || *text == '\0') return default_value;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text || value == 0) return default_value;
  return value;
}

AppleOracleSettings read_apple_oracle_settings() {
  AppleOracleSettings s;
  s.log_all_passes = env_flag_exact("QOALAC352_APPLE_ORACLE_LOG_ALL_PASSES");
  s.log_all_mismatches = env_flag_exact("QOALAC352_APPLE_ORACLE_LOG_ALL_MISMATCHES");
  s.dump_packets = env_flag_exact("QOALAC352_APPLE_ORACLE_DUMP_PACKETS");
  s.dump_bytes_per_line = oracle_setting_u64("QOALAC352_APPLE_ORACLE_DUMP_BYTES_PER_LINE", 64);
  s.sample_every = oracle_setting_u64("QOALAC352_APPLE_ORACLE_SAMPLE_EVERY", 1);
  // The cap bounds memory, as each queued job holds a whole copied block.
  s.queue_capacity = std::min(oracle_setting_u64("QOALAC352_APPLE_ORACLE_QUEUE", 32), kOracleQueueMaxJobs);
  s.consecutive_required = oracle_setting_u64("QOALAC352_APPLE_ORACLE_CONSECUTIVE_PASS", 8);
  return s;
}

// Destroying a std::thread that is still joinable terminates the process, so the worker has to be
// joined before the members go.
AppleOracleRuntime::~AppleOracleRuntime() { (void)stop_apple_oracle_runtime(*this); }

std::unique_ptr<AppleOracleRuntime> create_apple_oracle_runtime(const AlacReferenceCodec& codec) {
  // A null runtime is a usable result: submit_oracle_job accepts it and returns false.
  if (env_flag_exact("QOALAC352_DISABLE_APPLE_ORACLE_RUNTIME")) return nullptr;
  auto rt = std::make_unique<AppleOracleRuntime>();
  rt->settings = read_apple_oracle_settings();
  rt->codec = codec;
  // Started last, because the worker reads settings and codec without a lock. It works on the
  // object by reference, which stays valid when the unique_ptr is moved, since the object itself
  // keeps its address.
  rt->worker = std::thread(run_apple_oracle_worker, std::ref(*rt));
  return rt;
}

bool submit_oracle_job(AppleOracleRuntime* runtime, uint64_t packet_index, const int16_t* pcm) {
  if (runtime == nullptr || !runtime->enabled || pcm == nullptr) return false;
  const uint64_t every = runtime->settings.sample_every;
  // Sampling goes by packet index: with 4, packets 0, 4 and 8 are taken. A skipped packet is not
  // counted as dropped.
  if (every >= 2 && packet_index % every != 0) return false;
  {
    const std::lock_guard lock(runtime->queue_mutex);
    // A full queue refuses the new job instead of waiting, so a slow comparison cannot hold up the
    // caller.
    if (runtime->jobs.size() >= runtime->settings.queue_capacity) {
      runtime->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    OracleJob& job = runtime->jobs.emplace_back();
    job.packet_index = packet_index;
    // Copies a full block whatever the caller has, so pcm must be that long; the caller may reuse
    // its buffer once this returns.
    std::memcpy(job.pcm.data(), pcm, sizeof job.pcm);
    runtime->submitted.fetch_add(1, std::memory_order_relaxed);
  }
  // Notified after the lock is released, so the woken worker does not run straight into a held
  // mutex.
  runtime->queue_wake.notify_one();
  return true;
}

bool stop_apple_oracle_runtime(AppleOracleRuntime& runtime) {
  // A thread cannot join itself, so a call from the worker is refused before stop_requested is
  // touched.
  if (runtime.worker.get_id() == std::this_thread::get_id()) return false;
  {
    const std::lock_guard lock(runtime.queue_mutex);
    // Set under the mutex: otherwise the worker could test its condition, miss the flag and go to
    // sleep just after the notification had passed.
    runtime.stop_requested = true;
  }
  runtime.queue_wake.notify_all();
  // The test lets a second call succeed, as when the destructor follows an explicit stop.
  if (runtime.worker.joinable()) runtime.worker.join();
  return true;
}

// Splits a packet into numbered lines: 150 bytes at 64 per line give offsets 0, 64 and 128 with
// 64, 64 and 22 bytes.
std::vector<std::string> dump_oracle_packet_hex(const char* label, uint64_t packet_index, const uint8_t* bytes,
                                                size_t length, uint64_t bytes_per_line) {
  std::vector<std::string> lines;
  if (label == nullptr || bytes == nullptr || length == 0) return lines;
  // A step of 0 would never advance the loop.
  const size_t per_line = bytes_per_line == 0 ? 64 : static_cast<size_t>(bytes_per_line);
  for (size_t offset = 0; offset < length; offset += per_line) {
    const size_t count = per_line < length - offset ? per_line : length - offset;
    lines.push_back(std::string("zeVAdez AG0_APPLE_ORACLE_PACKET_DUMP_") + label +
                    ": packet_index=" + std::to_string(packet_index) + " offset=" + std::to_string(offset) +
                    " bytes=" + std::to_string(count) + " hex=" + hex_dump_text({bytes + offset, count}));
  }
  return lines;
}
