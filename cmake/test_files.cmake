# duv_add_script_suites(label file...): one test for each suite
# <name>_test.py or <name>_test.sh, named <name> and labelled `label`, run by
# the system's Python or by bash. duv_check_test_files counts the files as
# built.
function(duv_add_script_suites label)
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(GET path STEM stem)
    cmake_path(GET path EXTENSION LAST_ONLY suffix)
    string(REGEX REPLACE "_test$" "" name ${stem})
    if(suffix STREQUAL ".py")
      add_test(NAME ${name} COMMAND /usr/bin/python3 ${path})
    elseif(suffix STREQUAL ".sh")
      add_test(NAME ${name} COMMAND /bin/bash ${path})
    else()
      message(FATAL_ERROR "${file}: a suite is a Python (.py) or shell (.sh) script")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY DUV_SCRIPT_SUITES ${path})
  endforeach()
endfunction()

# duv_check_test_files(dir...): stops the configure step when a file under
# tests/ is neither a source of a program defined in one of the directories,
# a script suite that a test runs (duv_add_script_suites) nor included from
# one (scripts/check_test_files): a test that nothing builds or runs would
# pass by never running. Call it after every program and suite is defined.
function(duv_check_test_files)
  get_property(built GLOBAL PROPERTY DUV_SCRIPT_SUITES)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(target_dir ${target} SOURCE_DIR)
      foreach(property IN ITEMS SOURCES PRECOMPILE_HEADERS)
        get_target_property(sources ${target} ${property})
        foreach(source IN LISTS sources)
          if(source AND NOT source MATCHES "^\\$<")
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} NORMALIZE OUTPUT_VARIABLE source_path)
            list(APPEND built ${source_path})
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  list(JOIN built "\n" built_text)
  file(WRITE ${PROJECT_BINARY_DIR}/built_sources.txt "${built_text}\n")
  execute_process(COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/check_test_files
                          ${PROJECT_BINARY_DIR}/built_sources.txt
                  RESULT_VARIABLE status ERROR_VARIABLE reason)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${reason}")
  endif()
endfunction()
