# Script mode (cmake -P), run after a test program is built: writes the CTest
# file that registers one test per suite (one per case of a *Concurrency*
# suite). Inputs:
# TEST_EXECUTABLE, TESTS_FILE, LABEL, WORKING_DIR, LSAN_SUPPRESSIONS.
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

# Appends the test held in pending_* to the script. A fresh build has no
# measured times yet: a first cost estimate makes it start the long tests
# first, those with threads in real time (seconds each), then the tables by
# their count of cases.
macro(flush_pending)
  if(NOT pending_name STREQUAL "")
    if(pending_name MATCHES "Concurrency")
      set(pending_cost 100)
    endif()
    quoted("${pending_name}" q_name)
    quoted("--gtest_filter=${pending_filter}" q_filter)
    string(APPEND script
      "add_test(${q_name} ${q_exe} ${q_filter})\n"
      "set_tests_properties(${q_name} PROPERTIES LABELS ${LABEL} WORKING_DIRECTORY ${q_dir}\n"
      "  ENVIRONMENT ${q_env} SKIP_REGULAR_EXPRESSION ${q_skip} COST ${pending_cost})\n")
  endif()
endmacro()

quoted("${TEST_EXECUTABLE}" q_exe)
quoted("${WORKING_DIR}" q_dir)
quoted("LSAN_OPTIONS=suppressions=${LSAN_SUPPRESSIONS}" q_env)
quoted("\\[  SKIPPED \\]" q_skip)
set(script "")
set(pending_name "")
# The printed parameter values ("  # GetParam() = ...") may hold any text; the
# names before them are plain identifiers and slashes.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)")
    set(test "${CMAKE_MATCH_1}")
    if(suite MATCHES "Concurrency")
      # Threads in real time: a process per case, since the cases take tens
      # of seconds each and run side by side.
      set(name "${suite}.${test}")
      set(filter "${name}")
    else()
      # Every other suite is one test run by one process, as GoogleTest runs
      # it anyway: on two cores the process starts of a sanitizer build cost
      # more than most of the cases themselves.
      set(name "${suite}")
      set(filter "${suite}.*")
    endif()
    # The tests of a suite are listed one after another.
    if(name STREQUAL pending_name)
      math(EXPR pending_cost "${pending_cost} + 1")
    else()
      flush_pending()
      set(pending_name "${name}")
      set(pending_filter "${filter}")
      set(pending_cost 1)
    endif()
  endif()
endforeach()
flush_pending()
file(WRITE "${TESTS_FILE}" "${script}")
