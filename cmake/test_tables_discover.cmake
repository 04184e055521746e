# Script mode (cmake -P), run after a test program is built: writes the CTest
# file that registers the program's tests: a few suites to a process, and a
# process of its own for each *Concurrency* suite (for each case named
# *Concurrency*, with SPLIT_CONCURRENCY set). Inputs:
# TEST_EXECUTABLE, TESTS_FILE, LABEL, WORKING_DIR, LSAN_SUPPRESSIONS, SPLIT_CONCURRENCY,
# TWO_CORE_SUITES (comma-separated suites whose process takes two of ctest's jobs),
# LONG_SUITES (comma-separated suites that each run in a process of their own, first).
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}${errors}")
endif()

# Bracket quoting keeps any name or filter text literal in the written file.
function(quoted text out)
  set(${out} "[==[${text}]==]" PARENT_SCOPE)
endfunction()

# Suites of a program that share one process, at most: a few more spare
# little (a sanitizer process start costs 1-1.6 CPU-s, most suites less), and
# fewer keep a long suite from holding back the rest of a loaded run.
set(SUITES_PER_PROCESS 8)

# Units in listing order: one suite, or with SPLIT_CONCURRENCY set (the
# ThreadSanitizer build, whose stage runs the tests named *Concurrency*, tens of
# seconds each, side by side) one case whose name holds "Concurrency". A unit
# holds the GoogleTest filter that selects it, its count of cases and whether
# it is a long suite.
string(REPLACE "," ";" long_suites "${LONG_SUITES}")
set(unit_names "")
set(unit_filters "")
set(unit_cases "")
set(unit_long "")
macro(append_unit name filter cases long)
  list(APPEND unit_names "${name}")
  list(APPEND unit_filters "${filter}")
  list(APPEND unit_cases "${cases}")
  list(APPEND unit_long "${long}")
endmacro()
macro(add_unit)
  if(NOT pending_name STREQUAL "")
    append_unit("${pending_name}" "${pending_filter}" "${pending_cases}" "${pending_long}")
  endif()
endmacro()

set(pending_name "")
# The printed parameter values ("  # GetParam() = ...") may hold any text; the
# names before them are plain identifiers and slashes.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    # A parameterised suite is listed with its instantiation's prefix
    # (Prefix/Suite), a typed one with its type's index (Suite/0, Prefix/Suite/0).
    string(REPLACE "/" ";" suite_parts "${suite}")
    set(long OFF)
    foreach(part IN LISTS suite_parts)
      if(part IN_LIST long_suites)
        set(long ON)
      endif()
    endforeach()
  elseif(line MATCHES "^  ([^ ]+)")
    set(test "${CMAKE_MATCH_1}")
    if(SPLIT_CONCURRENCY AND "${suite}.${test}" MATCHES "Concurrency")
      # A unit of its own, whatever suite it is listed in: no long suite's
      # process, and the cases listed after it still join the one unit of
      # their suite, which would run them twice if it were written twice.
      append_unit("${suite}.${test}" "${suite}.${test}" 1 OFF)
    elseif(suite STREQUAL pending_name)
      # The tests of a suite are listed one after another.
      math(EXPR pending_cases "${pending_cases} + 1")
    else()
      add_unit()
      set(pending_name "${suite}")
      set(pending_filter "${suite}.*")
      set(pending_cases 1)
      set(pending_long ${long})
    endif()
  endif()
endforeach()
add_unit()

quoted("${TEST_EXECUTABLE}" q_exe)
quoted("${WORKING_DIR}" q_dir)
quoted("LSAN_OPTIONS=suppressions=${LSAN_SUPPRESSIONS}" q_env)
quoted("\\[  SKIPPED \\]" q_skip)
set(script "")

# Appends one CTest test to the script: the GoogleTest filter run by one
# process. A fresh build has no measured times yet: the cost estimate makes the
# long tests start first, those with threads in real time (seconds each), then
# the rest by their count of cases. A process that takes two jobs runs when
# two come free, in practice near the end of the run with few beside it,
# which is where the capture sessions that take two keep their pitch on a
# starved host: started first, beside the stepped-clock suites and a CPU hog
# on every core, one heard a spur of -68.6 dBFS.
string(REPLACE "," ";" two_core_suites "${TWO_CORE_SUITES}")
function(add_process name filter cost)
  quoted("${name}" q_name)
  quoted("--gtest_filter=${filter}" q_filter)
  string(REGEX REPLACE "\\..*" "" suite "${name}")
  set(processors 1)
  if(suite IN_LIST two_core_suites)
    set(processors 2)
  endif()
  string(APPEND script
    "add_test(${q_name} ${q_exe} ${q_filter})\n"
    "set_tests_properties(${q_name} PROPERTIES LABELS ${LABEL} WORKING_DIRECTORY ${q_dir}\n"
    "  ENVIRONMENT ${q_env} SKIP_REGULAR_EXPRESSION ${q_skip} COST ${cost} PROCESSORS ${processors})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

# The suites gathered in batch_*, as one process.
macro(add_batch)
  if(batch_names)
    list(JOIN batch_names " " batch_name)
    list(JOIN batch_filters ":" batch_filter)
    if(SPLIT_CONCURRENCY)
      # The cases named *Concurrency* of these suites run on their own, not
      # once more with the rest of their suite.
      string(APPEND batch_filter "-*Concurrency*")
    endif()
    add_process("${batch_name}" "${batch_filter}" ${batch_cases})
  endif()
  set(batch_names "")
  set(batch_filters "")
  set(batch_cases 0)
endmacro()

# Threads in real time (a *Concurrency* suite, or one of its cases) run in a
# process of their own, beside the others; so does a long suite (minutes of
# CPU on a stepped clock under the sanitizers), started before them all, so
# that its CPU time overlaps the real-time tests' waiting instead of trailing
# the run. The other suites of the program share processes, as
# GoogleTest runs them anyway when the program runs whole.
add_batch()
foreach(name filter cases long IN ZIP_LISTS unit_names unit_filters unit_cases unit_long)
  if(long)
    if(SPLIT_CONCURRENCY)
      # Its cases named *Concurrency* run on their own already.
      string(APPEND filter "-*Concurrency*")
    endif()
    add_process("${name}" "${filter}" 1000)
  elseif(name MATCHES "Concurrency")
    add_process("${name}" "${filter}" 100)
  else()
    list(APPEND batch_names "${name}")
    list(APPEND batch_filters "${filter}")
    math(EXPR batch_cases "${batch_cases} + ${cases}")
    list(LENGTH batch_names batch_size)
    if(batch_size EQUAL SUITES_PER_PROCESS)
      add_batch()
    endif()
  endif()
endforeach()
add_batch()
file(WRITE "${TESTS_FILE}" "${script}")
