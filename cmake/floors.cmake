# The files behind outside library targets, for the link check's list.
function(duv_outside_files out)
  set(files)
  foreach(target IN LISTS ARGN)
    get_target_property(location ${target} IMPORTED_LOCATION)
    if(location)
      list(APPEND files ${location})
    endif()
    get_target_property(linked ${target} INTERFACE_LINK_LIBRARIES)
    foreach(file IN LISTS linked)
      if(IS_ABSOLUTE "${file}")
        list(APPEND files ${file})
      endif()
    endforeach()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# duv_add_library(name sub SOURCES...): one subsystem library with the common
# include root, the threads, and the outside libraries its subsystem may use;
# the library and the files behind them join outside_libraries.txt in the
# build directory.
function(duv_add_library name sub)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Threads::Threads)
  # Private: a floor above gets neither the headers nor the calls; the
  # program's link still takes the files.
  target_link_libraries(${name} PRIVATE ${DUV_OUTSIDE_${sub}})
  duv_outside_files(files ${DUV_OUTSIDE_${sub}})
  list(JOIN files " " files)
  file(APPEND ${PROJECT_BINARY_DIR}/outside_libraries.txt.new "${name} ${files}\n")
endfunction()

# duv_add_floors(): one static library per subsystem of DUV_FLOORS (floors
# listed from the bottom up, the folders of a floor in one quoted item), built
# from every .cpp under src/<subsystem>/. Sets DUV_SUBSYSTEMS (all of them) and
# DUV_TOP_FLOOR (the libraries of the top floor) and writes
# outside_libraries.txt into the build directory for scripts/check_link_floors.
#
# A floor uses only the floors below it, and folders that share a floor use
# neither each other nor anything above them (scripts/check_layering checks
# the includes). Each library links the floor right below its own, so a
# program's link line runs from the top floor down, and a call up a floor
# finds nothing left to resolve it there: it fails to link (with lld because
# back references are fatal, see flags.cmake). scripts/check_link_floors says
# the same from the symbols.
macro(duv_add_floors)
  set(DUV_SUBSYSTEMS)
  set(DUV_TOP_FLOOR)
  file(REMOVE ${PROJECT_BINARY_DIR}/outside_libraries.txt.new)
  foreach(floor IN LISTS DUV_FLOORS)
    string(REPLACE " " ";" floor_subsystems "${floor}")
    set(this_floor)
    foreach(sub IN LISTS floor_subsystems)
      file(GLOB_RECURSE sub_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${sub}/*.cpp)
      duv_add_library(duv_${sub} ${sub} ${sub_sources})
      target_link_libraries(duv_${sub} PUBLIC ${DUV_TOP_FLOOR})
      list(APPEND this_floor duv_${sub})
      list(APPEND DUV_SUBSYSTEMS ${sub})
    endforeach()
    set(DUV_TOP_FLOOR ${this_floor})
  endforeach()
  file(COPY_FILE ${PROJECT_BINARY_DIR}/outside_libraries.txt.new ${PROJECT_BINARY_DIR}/outside_libraries.txt
       ONLY_IF_DIFFERENT)
  file(REMOVE ${PROJECT_BINARY_DIR}/outside_libraries.txt.new)
endmacro()
