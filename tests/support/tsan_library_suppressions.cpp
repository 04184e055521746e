// Races the ThreadSanitizer sees inside libraries that are not built with it,
// narrowed to those libraries; races in our own code and callbacks still show.
// - libpulse publishes some of its own mutexes through atomics the sanitizer
//   cannot see, so a first lock of such a mutex on the server's event thread
//   reads as a race with its allocation (narrowed to that one frame).
// - libpulse recycles its buffers through lock-free free lists shared by all
//   its connections; a record stream's connection, served on the capture
//   thread beside the server's event thread, reads into memory the other
//   thread used last, which the sanitizer takes for a race (narrowed to the
//   read of the shared ring, to the packet made from a recycled buffer, and to
//   the request records (tag structs) it fills from its free list).
// - GTK's font and file helpers work on threads of their own (pango's
//   "[pango] FcInit", GLib's thread pool) beside the GTK thread, and GLib
//   guards them with futex locks that the sanitizer cannot see. Left out:
//   races with fontconfig code on a stack (it never calls our code), and the
//   memory and lock calls that GLib's own code makes. Our code, GLib's
//   callbacks into it included, is still watched in full.
// Compiled into every test program, as any of them may open a sound-server
// connection or a window.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n"
         "race:pa_srbchannel_read\n"
         "race:pa_packet_new_data\n"
         "race:pa_tagstruct_\n"
         "race:libfontconfig.so\n"
         "called_from_lib:libglib-2.0.so\n";
}
#endif
