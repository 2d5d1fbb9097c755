# Fails when a file names a particular tool outside the tool's own folder (src/tools/) and the tool table
# (model/app_type.*, model/tool_traits.*): by its enum value (`AppType::Codex`), by its id as a quoted text
# (`"codex"`, or `'codex'` in SQL text), or by a member named for it (`status.codex`, `&S::current_provider_codex`,
# `settings.claude_config_dir`), in the core; by its enum value or its id in either quotes in the window
# (ui/src), where a dotted text is a key of the locales. A tool's own codec under live/<tool>/ may name that tool,
# and no other. What differs by tool belongs to the tool's folder or to a trait of the table. The files in
# NAMED_TOOLS still name tools, each at most as often as it lists; a file may only lose names, and should then
# lose its line or lower its count. A quoted text that is not a tool (a model family, an API format, a vendor)
# counts too: a tenth tool is then looked for there as well. So does tool knowledge in a name of the code: a
# function named for a tool (`read_grok_live_settings(`, `claude_config_dir(`), and the file's own name
# (`grok_billing.cpp`), each once. With -DPRINT_COUNTS=1 the script prints each file's count instead of checking.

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
# A member is counted where it is used: after `.`, `->` or `X::`, a name with a tool's id as one of its words
# (`grok` included), unless it is a call or a namespace.
set(tool_word "(claude|claude_desktop|codex|gemini|grokbuild|grok|opencode|openclaw|hermes|pi)")
set(member_use "[]A-Za-z0-9_)>](\\.|->|::)([a-z0-9_]*_)?${tool_word}(_[a-z0-9_]*)?[^A-Za-z0-9_(:]")
# A function is counted where it is declared, defined or called: a name with a tool's id as one of its words,
# followed by its parameters.
set(function_use "[^A-Za-z0-9_]([a-z0-9_]*_)?${tool_word}(_[a-z0-9_]*)?\\(")
set(file_name_use "(^|_)${tool_word}(_|\\.)")

set(problems "")
function(check_file key text quotes count_members file_name)
  # A semicolon would split a match in two: CMake's lists are texts joined by it.
  string(REPLACE ";" " " text "${text}")
  string(REGEX MATCHALL "AppType::[A-Z]" enum_uses "${text}")
  string(REGEX MATCHALL "${quotes}${tool_id}${quotes}" id_uses "${text}")
  set(member_uses "")
  set(function_uses "")
  set(name_count 0)
  if(count_members)
    string(REGEX MATCHALL "${member_use}" member_uses "${text}")
    string(REGEX MATCHALL "${function_use}" function_uses "${text}")
    if(file_name MATCHES "${file_name_use}")
      set(name_count 1)
    endif()
  endif()
  list(LENGTH enum_uses enum_count)
  list(LENGTH id_uses id_count)
  list(LENGTH member_uses member_count)
  list(LENGTH function_uses function_count)
  math(EXPR count "${enum_count} + ${id_count} + ${member_count} + ${function_count} + ${name_count}")
  if(count EQUAL 0)
    return()
  endif()
  if(PRINT_COUNTS)
    message("${key} ${count}")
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
    set(own_folder ${CMAKE_MATCH_1})
    list(GET "own_tool_${own_folder}" 0 own_enum)
    list(GET "own_tool_${own_folder}" 1 own_id)
    string(REGEX REPLACE "AppType::${own_enum}([^A-Za-z0-9_])" "\\1" text "${text}")
    string(REPLACE "\"${own_id}\"" "" text "${text}")
    string(REPLACE "'${own_id}'" "" text "${text}")
    string(REPLACE "-" "_" own_word "${own_id}")
    string(REGEX REPLACE "(\\.|->|::)([a-z0-9_]*_)?(${own_folder}|${own_word})(_[a-z0-9_]*)?([^A-Za-z0-9_(:])"
                         "\\1own\\5" text "${text}")
    string(REGEX REPLACE "([^A-Za-z0-9_])([a-z0-9_]*_)?(${own_folder}|${own_word})(_[a-z0-9_]*)?\\("
                         "\\1own(" text "${text}")
    set(file_name "")
  else()
    get_filename_component(file_name ${file} NAME)
  endif()
  check_file(${file} "${text}" "[\"']" TRUE "${file_name}")
endforeach()

# The window reads its tools from the generated table; a page that compares a literal id is counted here.
file(GLOB_RECURSE window_files RELATIVE ${UI_SOURCE} ${UI_SOURCE}/*.ts ${UI_SOURCE}/*.tsx)
foreach(file IN LISTS window_files)
  if(file MATCHES "^core/generated/" OR file MATCHES "\\.test\\.tsx?$")
    continue()
  endif()
  file(READ ${UI_SOURCE}/${file} text)
  check_file(ui/src/${file} "${text}" "[\"']" FALSE "")
endforeach()

if(PRINT_COUNTS)
  return()
endif()
if(problems)
  message(FATAL_ERROR "A tool is named outside its folder:${problems}\n"
                      "Ask the tool table (model/tool_traits.h) or the tool's profile (src/tools/) instead.")
endif()
file(TOUCH ${STAMP})
