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

# duv_add_library(name room SOURCES...): the library of one folder or room
# with the common include root, the threads, and the outside libraries its
# room may use; the library and the files behind them join
# outside_libraries.txt in the build directory.
function(duv_add_library name room)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Threads::Threads)
  # Private: a floor above gets neither the headers nor the calls; the
  # program's link still takes the files.
  target_link_libraries(${name} PRIVATE ${DUV_OUTSIDE_${room}})
  duv_outside_files(files ${DUV_OUTSIDE_${room}})
  list(JOIN files " " files)
  file(APPEND ${PROJECT_BINARY_DIR}/outside_libraries.txt.new "${name} ${files}\n")
endfunction()

# duv_add_floors(): one static library per folder or room below the top floor
# of cmake/floors.txt (the program's), built from every .cpp under
# src/<folder>/ but those of the rooms inside it. Sets DUV_FOLDERS (every
# folder under src/ that the list names, each once, from the bottom up, the
# program's last) and DUV_TOP_FLOOR (the libraries of the floor right below
# the program), and writes outside_libraries.txt into the build directory for
# scripts/check_link_floors.
#
# A floor uses only the floors below it, and folders that share a floor use
# neither each other nor anything above them: scripts/check_layering judges the
# includes, scripts/check_link_floors the libraries' symbols. Each library
# links the floor right below its own, so a link line runs from the top floor
# down. The link refuses a call up a floor only where nothing earlier on the
# line has pulled in the member that defines the callee (lld reports the back
# reference, see flags.cmake), as in the test program of a folder below, which
# takes from the floors above little more than the process-wide objects need.
# The program's upper floors pull in most members below them first, so there a
# call up a floor mostly links: scripts/check_link_floors is the guard that
# sees every one.
macro(duv_add_floors)
  set(floors_list ${PROJECT_SOURCE_DIR}/cmake/floors.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${floors_list})
  # One item a floor, from the bottom up, its folders and rooms joined by
  # commas; the top floor is the program's, with no library.
  file(STRINGS ${floors_list} floor_lines REGEX "^[ \t]*[^# \t]")
  list(TRANSFORM floor_lines STRIP)
  list(TRANSFORM floor_lines REPLACE "[ \t]+" ",")
  list(REVERSE floor_lines)
  string(REPLACE "," ";" all_rooms "${floor_lines}")
  list(POP_BACK floor_lines)
  set(DUV_FOLDERS)
  foreach(room IN LISTS all_rooms)
    string(REGEX REPLACE "/.*" "" folder ${room})
    list(APPEND DUV_FOLDERS ${folder})
  endforeach()
  list(REMOVE_DUPLICATES DUV_FOLDERS)
  set(DUV_TOP_FLOOR)
  file(REMOVE ${PROJECT_BINARY_DIR}/outside_libraries.txt.new)
  foreach(floor IN LISTS floor_lines)
    string(REPLACE "," ";" floor_rooms "${floor}")
    set(this_floor)
    foreach(room IN LISTS floor_rooms)
      file(GLOB_RECURSE room_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${room}/*.cpp)
      foreach(inner IN LISTS all_rooms)
        if(inner MATCHES "^${room}/")
          list(FILTER room_sources EXCLUDE REGEX "/src/${inner}/")
        endif()
      endforeach()
      string(REPLACE "/" "_" library duv_${room})
      duv_add_library(${library} ${room} ${room_sources})
      target_link_libraries(${library} PUBLIC ${DUV_TOP_FLOOR})
      list(APPEND this_floor ${library})
    endforeach()
    set(DUV_TOP_FLOOR ${this_floor})
  endforeach()
  file(COPY_FILE ${PROJECT_BINARY_DIR}/outside_libraries.txt.new ${PROJECT_BINARY_DIR}/outside_libraries.txt
       ONLY_IF_DIFFERENT)
  file(REMOVE ${PROJECT_BINARY_DIR}/outside_libraries.txt.new)
endmacro()
