# Fails when a file names a particular tool outside the tool's own folder (src/tools/) and the tool table
# (model/app_type.*, model/tool_traits.*): by its enum value (`AppType::Codex`), or by its id as a quoted text
# (`"codex"`), in the core and in the window (ui/src). A tool's own codec under live/<tool>/ may name that tool,
# and no other. What differs by tool belongs to the tool's folder or to a trait of the table. The files in
# NAMED_TOOLS still name tools, each at most as often as it lists; a file may only lose names, and should then
# lose its line or lower its count. A quoted text that is not a tool (a model family, an API format, a vendor)
# counts too: a tenth tool is then looked for there as well.

file(STRINGS ${NAMED_TOOLS} allowed_lines REGEX "^[^#]")
foreach(line IN LISTS allowed_lines)
  string(REGEX MATCH "^([^ ]+) ([0-9]+)$" _ "${line}")
  set("allowed_${CMAKE_MATCH_1}" ${CMAKE_MATCH_2})
endforeach()

# The codec folders under live/, the enum values and the ids of the tools they belong to.
set(own_tool_claude Claude claude)
set(own_tool_claude_desktop ClaudeDesktop claude-desktop)
set(own_tool_codex Codex codex)
set(own_tool_gemini Gemini gemini)
set(own_tool_grok GrokBuild grokbuild)
set(own_tool_opencode OpenCode opencode)
set(own_tool_openclaw OpenClaw openclaw)
set(own_tool_hermes Hermes hermes)
set(own_tool_pi Pi pi)
set(tool_id "(claude|claude-desktop|codex|gemini|grokbuild|opencode|openclaw|hermes|pi)")

set(problems "")
function(check_file key text quotes)
  string(REGEX MATCHALL "AppType::[A-Z]" enum_uses "${text}")
  string(REGEX MATCHALL "${quotes}${tool_id}${quotes}" id_uses "${text}")
  list(LENGTH enum_uses enum_count)
  list(LENGTH id_uses id_count)
  math(EXPR count "${enum_count} + ${id_count}")
  if(count EQUAL 0)
    return()
  endif()
  if(DEFINED "allowed_${key}")
    set(limit ${allowed_${key}})
  else()
    set(limit 0)
  endif()
  if(count GREATER limit)
    set(problems "${problems}\n  ${key}: names a tool ${count} times (at most ${limit})" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE core_files RELATIVE ${SOURCE} ${SOURCE}/*.cpp ${SOURCE}/*.h)
foreach(file IN LISTS core_files)
  if(file MATCHES "^tools/" OR file MATCHES "^model/(app_type|tool_traits)\\.")
    continue()
  endif()
  file(READ ${SOURCE}/${file} text)
  if(file MATCHES "^live/([a-z_]+)/" AND DEFINED "own_tool_${CMAKE_MATCH_1}")
    list(GET "own_tool_${CMAKE_MATCH_1}" 0 own_enum)
    list(GET "own_tool_${CMAKE_MATCH_1}" 1 own_id)
    string(REGEX REPLACE "AppType::${own_enum}([^A-Za-z0-9_])" "\\1" text "${text}")
    string(REPLACE "\"${own_id}\"" "" text "${text}")
  endif()
  check_file(${file} "${text}" "\"")
endforeach()

# The window reads its tools from the generated table; a page that compares a literal id is counted here.
file(GLOB_RECURSE window_files RELATIVE ${UI_SOURCE} ${UI_SOURCE}/*.ts ${UI_SOURCE}/*.tsx)
foreach(file IN LISTS window_files)
  if(file MATCHES "^core/generated/" OR file MATCHES "\\.test\\.tsx?$")
    continue()
  endif()
  file(READ ${UI_SOURCE}/${file} text)
  check_file(ui/src/${file} "${text}" "[\"']")
endforeach()

if(problems)
  message(FATAL_ERROR "A tool is named outside its folder:${problems}\n"
                      "Ask the tool table (model/tool_traits.h) or the tool's profile (src/tools/) instead.")
endif()
file(TOUCH ${STAMP})
