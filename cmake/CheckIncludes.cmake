# Fails when a file under FOLDER includes a project header from outside the folders in ALLOWED ("a|b|c").

file(GLOB_RECURSE files ${FOLDER}/*.cpp ${FOLDER}/*.h)
foreach(file IN LISTS files)
  file(STRINGS ${file} includes REGEX "^#include \"")
  foreach(include IN LISTS includes)
    if(NOT include MATCHES "^#include \"(${ALLOWED})/" OR include MATCHES "\\.\\./")
      message(FATAL_ERROR "${file}: ${include}\nThis folder may include only from ${ALLOWED}: see ARCHITECTURE.md")
    endif()
  endforeach()
endforeach()
file(TOUCH ${STAMP})
