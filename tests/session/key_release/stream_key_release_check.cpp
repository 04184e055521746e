// The stream key's life through a whole session against the receiver
// emulator: SETUP/RECORD, the stream handle the start gate binds, audio on the
// wire, /feedback, TEARDOWN and the handle's end. Its own program, because it
// replaces the global operator new and delete: while a key is watched, every
// heap block the process gives back is searched for it before it is freed, so a
// copy that was released without being wiped is caught wherever it lived.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/rand.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "support/udp_peer_fixture.h"
#include "session/rtp_start.h"
#include "support/session_emulator_support.h"

namespace {

constexpr size_t kKeyBytes = 32;
std::atomic<const uint8_t*> g_watched_key{nullptr};
std::atomic<size_t> g_blocks_searched{0};
std::atomic<size_t> g_blocks_with_key{0};

void search_released_block(void* block) {
  const uint8_t* key = g_watched_key.load(std::memory_order_acquire);
  if (key == nullptr || block == nullptr) return;
  g_blocks_searched.fetch_add(1);
  if (memmem(block, malloc_usable_size(block), key, kKeyBytes) != nullptr) g_blocks_with_key.fetch_add(1);
}

void* allocate(size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* block) noexcept {
  search_released_block(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  search_released_block(block);
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  search_released_block(block);
  std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
  search_released_block(block);
  std::free(block);
}

namespace {

// For its scope: the first 32-byte draw from the random source (the session's
// stream key, drawn before any other of that size) is the watched key, every
// other draw comes from the real source, and released blocks are searched.
class WatchedStreamKey {
 public:
  WatchedStreamKey() : previous_(RAND_get_rand_method()) {
    (void)RAND_bytes(key_.data(), static_cast<int>(key_.size()));
    served_ = false;
    current_ = this;
    RAND_set_rand_method(&kMethod);
    g_watched_key.store(key_.data(), std::memory_order_release);
  }
  ~WatchedStreamKey() { stop(); }
  WatchedStreamKey(const WatchedStreamKey&) = delete;
  WatchedStreamKey& operator=(const WatchedStreamKey&) = delete;

  void stop() {
    if (current_ != this) return;
    g_watched_key.store(nullptr, std::memory_order_release);
    RAND_set_rand_method(previous_);
    current_ = nullptr;
  }
  [[nodiscard]] const std::array<uint8_t, kKeyBytes>& key() const { return key_; }
  [[nodiscard]] bool served() const { return served_; }

 private:
  static int bytes(unsigned char* out, int count) {
    WatchedStreamKey* self = current_;
    if (count == static_cast<int>(kKeyBytes) && !self->served_) {
      std::copy(self->key_.begin(), self->key_.end(), out);
      self->served_ = true;
      return 1;
    }
    return self->previous_->bytes(out, count);
  }
  static int status() { return 1; }
  static constexpr RAND_METHOD kMethod = {nullptr, bytes, nullptr, nullptr, bytes, status};
  static inline WatchedStreamKey* current_ = nullptr;

  const RAND_METHOD* previous_;
  std::array<uint8_t, kKeyBytes> key_{};
  bool served_ = false;
};

bool holds(std::span<const uint8_t> buffer, std::span<const uint8_t> key) {
  return std::search(buffer.begin(), buffer.end(), key.begin(), key.end()) != buffer.end();
}

TEST(StreamKeyRelease, AfterAWholeSessionNoBufferHoldsTheKeyAndNoneWasFreedUnwiped) {
  const ShortRtspTimeout timeout;
  ConnectedEmulator peer;
  ASSERT_TRUE(peer.connected) << peer.lines;
  auto& [emulator, receiver, session, lines, connected] = peer;
  auto handle = std::make_unique<StreamHandle>();
  SetupRecordResult result;
  WatchedStreamKey watched;
  result = setup_record_current_session(session, receiver, StreamContract{}, lines);
  ASSERT_TRUE(is_setup_record_proof_complete(result)) << lines;
  start_streaming_live_owned(session, result, lines, *handle);
  ASSERT_TRUE(handle->sender_enabled) << lines;
  rtp_test::produce_packets(*handle, 20);
  ASSERT_EQ(emulator.wait_events({"\"event\": \"rtp\""}, 20).size(), 20u);
  std::string live;
  EXPECT_TRUE(send_feedback(session, live)) << live;
  EXPECT_TRUE(teardown_and_disconnect(session, live)) << live;

  // What the session leaves reachable: the key is in none of it.
  const auto& key = watched.key();
  EXPECT_FALSE(holds(session.stream_key, key));
  EXPECT_FALSE(session.client) << "the control client goes with the session";
  EXPECT_FALSE(holds(result.setup2_request_body, key));
  EXPECT_FALSE(result.setup2_request_body.empty());
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    EXPECT_TRUE(handle->closed);
    EXPECT_FALSE(holds(handle->stream_key, key));
  }
  handle.reset();
  result = SetupRecordResult{};
  watched.stop();

  EXPECT_TRUE(watched.served()) << "the session drew no 32-byte stream key";
  EXPECT_GT(g_blocks_searched.load(), 0u);
  EXPECT_EQ(g_blocks_with_key.load(), 0u) << "heap blocks released with the stream key still in them";
  // The watched key is the one the receiver got in SETUP2 and opened the audio with.
  const auto setup2 = emulator.events({"\"event\": \"request\"", "\"method\": \"SETUP\""});
  ASSERT_EQ(setup2.size(), 2u);
  EXPECT_TRUE(holds(json_hex_field(setup2[1], "raw_hex"), key));
}

}  // namespace
