// Every process-wide object with a constructor or destructor that the start-up
// order fixes, defined in this one translation unit so that they are built in
// this order before main and destroyed in the reverse order after it.
#include "playback/app_state.h"
#include "playback/stop_request.h"
#include "sources/wasapi_capture_stats.h"
#include "ui/process_threads.h"

AppState g_state;

StopSourceRecord g_stop_source_record;

std::mutex g_playback_thread_mutex;
std::thread g_playback_thread;
std::mutex g_scan_thread_mutex;
std::thread g_scan_thread;

WasapiCaptureStatsShared g_wasapi_capture_stats;
