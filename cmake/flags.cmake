add_compile_options(-Wall -Wextra -Werror)
# lld links an instrumented test program in well under half the CPU time of
# the default linker (about 4 CPU-s against 10); scripts/deps installs it.
find_program(DUV_LLD ld.lld)
if(DUV_LLD)
  add_link_options(-fuse-ld=lld)
  # lld resolves a reference from any archive on the link line, also one that
  # comes before it: a call from a lower floor's library into a higher one
  # would link. --warn-backrefs reports each reference that the link in floor
  # order would leave open in a linker that reads archives once, front to
  # back; made fatal, such a call does not link here either.
  add_link_options(LINKER:--warn-backrefs LINKER:--fatal-warnings)
endif()
if(DUV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent programs: an instrumented test program holds some
  # 600,000 relative relocations over 16 MB of data, which a position-
  # independent one applies at every start; the tests start some 700
  # processes, and this saves about a quarter of each start's CPU time.
  add_link_options(-no-pie)
endif()
if(DUV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(DUV_FUZZ)
  # Every object is instrumented for coverage; the fuzz targets add the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 at -O2 and above reports false -Wrestrict, -Wstringop-overflow,
  # -Wstringop-overread and -Warray-bounds hits inside std::string
  # concatenation, std::vector growth and comparison, and fixed-size copies into
  # containers (GCC bugs 105329 and 105651, and the same family in the other
  # passes); the sanitizer builds check those accesses for real.
  add_compile_options(-Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
endif()
