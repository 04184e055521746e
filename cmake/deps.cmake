find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswresample)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)

# The outside libraries each subsystem may use, beside the threads every one
# may: the GUI toolkit for the window alone; the sound server, media and
# resampler libraries for the platform facilities; the crypto library and the
# property lists where the protocol needs them. A library's include path
# reaches only these libraries' headers (those outside the system's own
# folders, as the toolkit's), and scripts/check_link_floors fails on a call
# into any other.
set(DUV_OUTSIDE_ui PkgConfig::GTK)
set(DUV_OUTSIDE_platform PkgConfig::PULSE PkgConfig::FFMPEG)
set(DUV_OUTSIDE_control OpenSSL::Crypto PkgConfig::PLIST)
set(DUV_OUTSIDE_rtp OpenSSL::Crypto)
set(DUV_OUTSIDE_session OpenSSL::Crypto)

# Everything outside, for the programs above every floor: the tests and benches.
add_library(duv_external INTERFACE)
target_link_libraries(duv_external INTERFACE
  Threads::Threads OpenSSL::Crypto PkgConfig::PLIST PkgConfig::FFMPEG PkgConfig::GTK PkgConfig::PULSE)
