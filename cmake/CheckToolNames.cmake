# Fails when a file names a particular tool (`AppType::Codex`) outside the tool's own folder (src/tools/) and
# the tool table (model/app_type.*, model/tool_traits.*). What differs by tool belongs to the tool's folder or to
# a trait of the table. The files in NAMED_TOOLS still name tools, each at most as often as it lists; a file may
# only lose names, and should then lose its line or lower its count.

file(GLOB_RECURSE files RELATIVE ${SOURCE} ${SOURCE}/*.cpp ${SOURCE}/*.h)
file(STRINGS ${NAMED_TOOLS} allowed_lines REGEX "^[^#]")
set(allowed "")
foreach(line IN LISTS allowed_lines)
  string(REGEX MATCH "^([^ ]+) ([0-9]+)$" _ "${line}")
  set("allowed_${CMAKE_MATCH_1}" ${CMAKE_MATCH_2})
endforeach()

set(problems "")
foreach(file IN LISTS files)
  if(file MATCHES "^tools/" OR file MATCHES "^model/(app_type|tool_traits)\\.")
    continue()
  endif()
  file(READ ${SOURCE}/${file} text)
  string(REGEX MATCHALL "AppType::[A-Z]" uses "${text}")
  list(LENGTH uses count)
  if(count EQUAL 0)
    continue()
  endif()
  if(DEFINED "allowed_${file}")
    set(limit ${allowed_${file}})
  else()
    set(limit 0)
  endif()
  if(count GREATER limit)
    string(APPEND problems "\n  src/${file}: names a tool ${count} times (at most ${limit})")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "A tool is named outside its folder:${problems}\n"
                      "Ask the tool table (model/tool_traits.h) or the tool's profile (src/tools/) instead.")
endif()
file(TOUCH ${STAMP})
