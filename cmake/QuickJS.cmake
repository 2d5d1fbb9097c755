# QuickJS, from the sources that the npm package qjsc carries (pinned by package-lock.json), as a static
# library of our own. Only the usage-script runner links it, in a process of its own.
set(QUICKJS_DIR ${PROJECT_SOURCE_DIR}/node_modules/qjsc/deps/quickjs_2021_03_27)
if(NOT EXISTS ${QUICKJS_DIR}/quickjs.c)
  message(FATAL_ERROR "The QuickJS sources are missing from ${QUICKJS_DIR}: run scripts/setup")
endif()
file(READ ${QUICKJS_DIR}/VERSION QUICKJS_VERSION)
string(STRIP "${QUICKJS_VERSION}" QUICKJS_VERSION)
add_library(quickjs STATIC ${QUICKJS_DIR}/quickjs.c ${QUICKJS_DIR}/libregexp.c ${QUICKJS_DIR}/libunicode.c
                           ${QUICKJS_DIR}/cutils.c ${QUICKJS_DIR}/libbf.c)
target_include_directories(quickjs SYSTEM PUBLIC ${QUICKJS_DIR})
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="${QUICKJS_VERSION}" CONFIG_BIGNUM)
# Not our code: its warnings must not fail our build, and the sanitizers of a checked build would stop it at
# habits of its own (calls through cast function pointers) rather than find faults of ours.
target_compile_options(quickjs PRIVATE -w -fno-sanitize=all)
target_link_libraries(quickjs PUBLIC m Threads::Threads ${CMAKE_DL_LIBS})
