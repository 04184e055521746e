find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswresample)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)

add_library(duv_external INTERFACE)
target_link_libraries(duv_external INTERFACE
  Threads::Threads OpenSSL::Crypto PkgConfig::PLIST PkgConfig::FFMPEG PkgConfig::GTK PkgConfig::PULSE)

# duv_add_library(name SOURCES...): one subsystem library with the common include root.
function(duv_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC duv_external)
endfunction()
