# duv_read_gtest_cases(source names_var filters_var): the GoogleTest cases
# declared in `source`, each as a name and the --gtest_filter that runs it, so
# that each can be registered as a test of its own and a new case cannot be
# left unregistered. Every form of declaration counts, a space before its
# parenthesis too: TEST, GTEST_TEST, TEST_F and GTEST_TEST_F run as
# Suite.Name; TEST_P, TYPED_TEST and TYPED_TEST_P as every instance of
# Suite.Name (a filter that may select none, which the caller must fail).
# DISABLED_ cases, which GoogleTest does not run, are left out. A declaration
# it cannot read (one split over lines, before its parenthesis too, one with a
# comment before its parenthesis, inside a macro or after other code on its
# line, or a RegisterTest call, whose names are known only at run time) stops
# the configure step.
#
# Run as a script, `cmake -DSOURCE=<file> -P gtest_cases.cmake` prints one
# "<name> <filter>" line for each case.
function(duv_read_gtest_cases source names_var filters_var)
  set(forms "GTEST_TEST_F|GTEST_TEST|TYPED_TEST_P|TYPED_TEST|TEST_F|TEST_P|TEST|RegisterTest")
  # A form's name before its parenthesis, a comment or the end of its line:
  # each may begin a declaration.
  set(mention "(^|[^A-Za-z0-9_])(${forms})[ \t\r]*(\\(|/\\*|$)")
  file(STRINGS ${source} lines REGEX "${mention}")
  set(names)
  set(filters)
  foreach(line IN LISTS lines)
    # A comment that names a form declares nothing.
    string(REGEX REPLACE "//.*" "" code "${line}")
    if(NOT code MATCHES "${mention}")
      continue()
    endif()
    if(NOT code MATCHES "^[ \t]*(${forms})[ \t]*\\([ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*,[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\)"
       OR CMAKE_MATCH_1 STREQUAL "RegisterTest")
      message(FATAL_ERROR "${source}: cannot register a case from: ${line}\n"
                          "Declare each case on a line of its own as TEST, TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P, "
                          "GTEST_TEST or GTEST_TEST_F(Suite, Name).")
    endif()
    set(form ${CMAKE_MATCH_1})
    set(suite ${CMAKE_MATCH_2})
    set(name ${CMAKE_MATCH_3})
    if(suite MATCHES "^DISABLED_" OR name MATCHES "^DISABLED_")
      continue()
    endif()
    if(form STREQUAL "TEST_P")
      set(filter "*/${suite}.${name}/*")
    elseif(form STREQUAL "TYPED_TEST")
      set(filter "${suite}/*.${name}")
    elseif(form STREQUAL "TYPED_TEST_P")
      set(filter "*/${suite}/*.${name}")
    else()
      set(filter "${suite}.${name}")
    endif()
    list(APPEND names ${suite}.${name})
    list(APPEND filters ${filter})
  endforeach()
  set(${names_var} ${names} PARENT_SCOPE)
  set(${filters_var} ${filters} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  duv_read_gtest_cases(${SOURCE} names filters)
  foreach(name filter IN ZIP_LISTS names filters)
    message(NOTICE "${name} ${filter}")
  endforeach()
endif()
