#pragma once
// Play: reads every control, fixes the next session's settings in g_state and
// the live audio parameters, and starts the one playback worker thread. The
// GTK thread itself never does network or audio work. GTK thread only.
#include <atomic>
#include <cstdint>
#include <string>

// The id the next session takes; sessions are numbered 1, 2, 3, ...
extern std::atomic<uint64_t> g_session_counter;

// The "Play Audio to Sonto/HomePod" body; the tone toggle runs it too.
void on_play_clicked();
// Starts the worker unless one runs ("Playback already busy." then, and no
// session id is taken). When the thread cannot be created the busy flag is
// cleared again, so Play can be pressed again.
void start_playback(std::string typed_address, std::string receiver_keyword, float gain, int32_t endpoint_index,
                    int32_t scan_seconds);
