#pragma once
// Thread objects of the playback worker and of the scan, each guarded by its own
// mutex. Started and joined by the window's thread; a thread object that is
// still joinable when the process exits ends it through the terminate handler.
#include <mutex>
#include <thread>

extern std::mutex g_playback_thread_mutex;
extern std::thread g_playback_thread;
extern std::mutex g_scan_thread_mutex;
extern std::thread g_scan_thread;
