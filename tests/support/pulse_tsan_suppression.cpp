// libpulse is not built with ThreadSanitizer: it publishes some of its own
// mutexes through atomics the sanitizer cannot see, so a first lock of such a
// mutex on the server's event thread reads as a race with its allocation. The
// report is narrowed to that one frame; races in our callbacks still show.
// Compiled into every test program, as any of them may open a sound-server
// connection.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
#endif
