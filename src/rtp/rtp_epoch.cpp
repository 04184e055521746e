/*
 * Chooses where a stream's RTP sequence number, SSRC and timestamp start. seed_rtp_epoch_source
 * stores or clears a performance-counter reading as text in a process-wide slot, and
 * make_initial_rtp_epoch later reads that slot, so the seeding has to come first to influence an
 * epoch. Reading does not consume the seed; it stays until the next call that sets it. Environment
 * variables can fix the numbers, and random draws fill in what they leave open.
 */
#include "rtp/rtp_epoch.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

#include "core/log.h"
#include "platform/perf_counter.h"

namespace {

constexpr const char* kQpcSeedName = "ZEVADEZ_WASAPI_QPC_100NS";

struct QpcSeed {
  std::mutex mutex;  // guards text
  std::optional<std::string> text;
  QpcSeed() {
    // The environment is read once, when qpc_seed() first builds its static; later changes go
    // through set_wasapi_qpc_seed_text alone.
    if (const char* initial = std::getenv(kQpcSeedName)) text = std::string(initial);
  }
};

QpcSeed& qpc_seed() {
  static QpcSeed seed;
  return seed;
}

uint32_t random_u32() {
  static std::mutex mutex;
  static std::random_device device;
  // One device serves all callers, and concurrent calls on a single std::random_device are not
  // synchronised by the library.
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint32_t>(device());
}

std::optional<uint64_t> env_epoch_number(const char* name) { return parse_rtp_epoch_number(std::getenv(name)); }

// Tries three sources in order: the stored counter seed, the direct variable, then the wall clock.
// The direct value is used exactly as given, while the other two are XORed with a random word, so
// equal clock readings still give different starts.
void choose_first_timestamp(RtpEpoch& epoch) {
  std::optional<std::string> seed_text = wasapi_qpc_seed_text();
  // Seed text without a leading number counts as no seed and falls through to the next source.
  std::optional<uint64_t> qpc = seed_text ? parse_rtp_epoch_number(seed_text->c_str()) : std::nullopt;
  if (qpc) {
    epoch.timestamp = random_u32() ^ ticks_to_rtp_44100(*qpc, 10'000'000);
    epoch.source_text = std::string(kQpcSeedName) + "=" + std::to_string(*qpc) + " -> 44.1kHz ticks salt_xor=random";
    return;
  }
  if (std::optional<uint64_t> direct = env_epoch_number("ZEVADEZ_INITIAL_RTP_TIMESTAMP_44100")) {
    epoch.timestamp = static_cast<uint32_t>(*direct);
    epoch.source_text = "ZEVADEZ_INITIAL_RTP_TIMESTAMP_44100 direct";
    return;
  }
  // The factor 100 turns 100 ns units into nanoseconds, to match the rate of 1'000'000'000 passed
  // below.
  uint64_t wall_ns = system_clock_100ns() * 100;
  epoch.timestamp = random_u32() ^ ticks_to_rtp_44100(wall_ns, 1'000'000'000);
  epoch.source_text = "system_time_44k salt_xor=random";
}

}  // namespace

std::optional<uint64_t> parse_rtp_epoch_number(const char* text) {
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8; "12ab" gives 12.
  unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text) return std::nullopt;
  return static_cast<uint64_t>(value);
}

uint32_t ticks_to_rtp_44100(uint64_t ticks, uint64_t ticks_per_second) {
  // Whole seconds and the remainder are scaled separately so that ticks * 44100 cannot overflow 64
  // bits. At 10'000'000 ticks per second, 25'000'000 ticks give 2 * 44100 + 22050 = 110250. The
  // rate must not be zero.
  uint64_t whole = (ticks / ticks_per_second) * 44100;
  uint64_t part = ((ticks % ticks_per_second) * 44100) / ticks_per_second;
  return static_cast<uint32_t>(whole + part);
}

std::optional<std::string> wasapi_qpc_seed_text() {
  QpcSeed& seed = qpc_seed();
  std::lock_guard<std::mutex> lock(seed.mutex);
  return seed.text;
}

void set_wasapi_qpc_seed_text(std::optional<std::string> text) {
  QpcSeed& seed = qpc_seed();
  std::lock_guard<std::mutex> lock(seed.mutex);
  seed.text = std::move(text);
}

RtpEpoch make_initial_rtp_epoch() {
  RtpEpoch epoch;
  std::optional<uint64_t> seq = env_epoch_number("ZEVADEZ_INITIAL_RTP_SEQ");
  uint32_t seq_draw = random_u32();
  epoch.sequence = static_cast<uint16_t>(seq ? *seq : seq_draw);
  // The cast keeps the low 16 bits, so a variable set to 65536 arrives here as 0 and becomes 1.
  if (epoch.sequence == 0) epoch.sequence = 1;

  std::optional<uint64_t> ssrc = env_epoch_number("ZEVADEZ_INITIAL_RTP_SSRC");
  uint32_t ssrc_draw = random_u32();
  epoch.ssrc = static_cast<uint32_t>(ssrc ? *ssrc : ssrc_draw);
  if (epoch.ssrc == 0) epoch.ssrc = kDefaultRtpSsrc;

  choose_first_timestamp(epoch);
  return epoch;
}

void seed_rtp_epoch_source(SourceKind kind) {
  if (kind != SourceKind::WasapiLoopback) {
    set_wasapi_qpc_seed_text(std::nullopt);
    log_line(
        "zeVAdez FILE_RTP_EPOCH_SEED: removed ZEVADEZ_WASAPI_QPC_100NS; file playback mirrors Tarn "
        "fallback/randomized system_time_44k epoch path");
    return;
  }
  int64_t counter = perf_counter_now();
  int64_t frequency = perf_counter_frequency();
  // Checked before the casts below: a negative count would turn into a huge unsigned one, and a
  // zero frequency would divide by zero.
  if (frequency <= 0 || counter < 0) {
    set_wasapi_qpc_seed_text(std::nullopt);
    log_line(
        "zeVAdez WASAPI_QPC_RTP_EPOCH_SEED_WARN: QueryPerformanceCounter/Frequency unavailable; runtime will fall "
        "back to randomized system_time_44k RTP epoch");
    return;
  }
  uint64_t c = static_cast<uint64_t>(counter);
  uint64_t f = static_cast<uint64_t>(frequency);
  // Same split as in ticks_to_rtp_44100: c = 7'500'000 at f = 3'000'000 gives 20'000'000 +
  // 5'000'000, which is 2.5 s in 100 ns units.
  uint64_t v = (c / f) * 10'000'000 + ((c % f) * 10'000'000) / f;
  set_wasapi_qpc_seed_text(std::to_string(v));
  log_line("zeVAdez WASAPI_QPC_RTP_EPOCH_SEED: qpc=" + std::to_string(counter) + " freq=" + std::to_string(frequency) +
           " qpc_100ns=" + std::to_string(v) + " env=" + kQpcSeedName + " qpc_ok=true freq_ok=true");
}

uint8_t normalize_rtp_payload_type(int requested) { return requested == 106 ? 106 : 96; }
