# Fails when a file under FOLDER includes a project header from outside the folders in ALLOWED ("a|b|c"), or
# includes the header REFUSED names (a path under src/) or calls into its namespace.

file(GLOB_RECURSE files ${FOLDER}/*.cpp ${FOLDER}/*.h)
if(REFUSED)
  get_filename_component(refused_namespace ${REFUSED} NAME_WE)
endif()
foreach(file IN LISTS files)
  file(STRINGS ${file} includes REGEX "^#include \"")
  foreach(include IN LISTS includes)
    if(NOT include MATCHES "^#include \"(${ALLOWED})/" OR include MATCHES "\\.\\./")
      message(FATAL_ERROR "${file}: ${include}\nThis folder may include only from ${ALLOWED}: see ARCHITECTURE.md")
    endif()
    if(REFUSED AND include STREQUAL "#include \"${REFUSED}\"")
      message(FATAL_ERROR "${file}: ${include}\nA tool's file is written through the Files handle of the work's plan "
                          "(platform/write_plan.h), never by the program's own writers: see ARCHITECTURE.md")
    endif()
  endforeach()
  if(REFUSED)
    file(STRINGS ${file} calls REGEX "${refused_namespace}::")
    if(calls)
      list(GET calls 0 call)
      message(FATAL_ERROR "${file}: ${call}\nA tool's file is written through the Files handle of the work's plan "
                          "(platform/write_plan.h), never by the program's own writers: see ARCHITECTURE.md")
    endif()
  endif()
endforeach()
file(TOUCH ${STAMP})
