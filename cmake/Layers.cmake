# One library a folder of src/. A folder may use only the rows above its own.

set(QUILVANE_ROWS
    "base"
    "platform"
    "formats model net"
    "settings store convert"
    "live"
    "accounts usage mcp"
    "projection"
    "tools"
    "proxy"
    "providers takeover sessions skills prompts quota installs"
    "sync deeplink"
    "shell"
    "commands"
    "app")

# The folders that hold the tools' own files: they write them through the `Files` handle of a plan
# (`platform/write_plan.h`), and may not include the program's own writers (`platform/own_files.h`).
set(QUILVANE_TOOL_FILE_FOLDERS live tools)

function(quilvane_folders_above folder result)
  set(above "")
  foreach(row IN LISTS QUILVANE_ROWS)
    separate_arguments(row)
    if(folder IN_LIST row)
      set(${result} ${above} PARENT_SCOPE)
      return()
    endif()
    list(APPEND above ${row})
  endforeach()
  message(FATAL_ERROR "src/${folder} has no row in cmake/Layers.cmake")
endfunction()

# quilvane_library(<folder> [USES <folder>...] [PUBLIC <library>...] [PRIVATE <library>...] [EXCLUDE <regex>])
#
# Builds src/<folder> as quilvane_<folder>. Configuring fails when USES names a folder that is not in a row above,
# and building fails when a file includes a folder that USES does not reach.
function(quilvane_library folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXCLUDE" "USES;PUBLIC;PRIVATE")
  set(target quilvane_${folder})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.h)
  set(sources ${files})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  if(arg_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX ${arg_EXCLUDE})
  endif()
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
    file(CONFIGURE OUTPUT ${sources} CONTENT "")
  endif()

  quilvane_folders_above(${folder} above)
  set(reachable ${folder})
  foreach(used IN LISTS arg_USES)
    if(NOT used IN_LIST above)
      message(FATAL_ERROR "src/${folder} may not use src/${used}: see ARCHITECTURE.md")
    endif()
    get_target_property(through quilvane_${used} QUILVANE_REACHABLE)
    list(APPEND reachable ${through})
  endforeach()
  list(REMOVE_DUPLICATES reachable)

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${folder}.includes-checked)
  set(checker ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake)
  list(JOIN reachable "|" allowed)
  # The folders that write the tools' files write them through a plan's handle only, never by the program's
  # own writers.
  set(refused "")
  if(folder IN_LIST QUILVANE_TOOL_FILE_FOLDERS)
    set(refused "-DREFUSED=platform/own_files.h")
  endif()
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${CMAKE_CURRENT_SOURCE_DIR}/${folder} -DALLOWED=${allowed} ${refused}
            -DSTAMP=${stamp} -P ${checker}
    DEPENDS ${files} ${checker}
    COMMENT "Checking what src/${folder} includes"
    VERBATIM)

  add_library(${target} STATIC ${sources} ${stamp})
  set_target_properties(${target} PROPERTIES QUILVANE_REACHABLE "${reachable}")
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  list(TRANSFORM arg_USES PREPEND quilvane_)
  target_link_libraries(${target} PUBLIC ${arg_USES} ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
endfunction()
