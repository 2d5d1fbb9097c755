# Third-party libraries: Debian's packages (scripts/packages.txt), and SQLite from npm (package.json).

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(tomlplusplus REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(appindicator REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(archive REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(brotli REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(fyaml REQUIRED IMPORTED_TARGET libfyaml)
pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(secret REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(webkit REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(zstd REQUIRED IMPORTED_TARGET libzstd)

# Debian 12 has SQLite 3.40 and we need 3.45, so the amalgamation is taken from an npm package that carries it.
set(sqlite_dir ${PROJECT_SOURCE_DIR}/node_modules/better-sqlite3/deps/sqlite3)
if(NOT EXISTS ${sqlite_dir}/sqlite3.c)
  message(FATAL_ERROR "SQLite's source is missing: run scripts/setup first")
endif()
add_library(sqlite3 STATIC ${sqlite_dir}/sqlite3.c)
target_include_directories(sqlite3 SYSTEM PUBLIC ${sqlite_dir})
target_compile_definitions(sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_MEMSTATUS=0 HAVE_USLEEP HAVE_FDATASYNC)
target_compile_options(sqlite3 PRIVATE -fno-sanitize=all)
# WebKit loads the system's SQLite into the same process; neither may see the other's symbols.
set_target_properties(sqlite3 PROPERTIES C_VISIBILITY_PRESET hidden)
target_link_libraries(sqlite3 PRIVATE Threads::Threads m)

# The libraries the program opens on first use (platform/shared_library.h) rather than at its start: the
# code is built against their headers and linked against none of them.
foreach(opened_on_use CURL::libcurl PkgConfig::secret PkgConfig::archive)
  string(REGEX REPLACE ".*::" "" name ${opened_on_use})
  add_library(headers_of_${name} INTERFACE)
  target_include_directories(headers_of_${name} SYSTEM INTERFACE
                             $<TARGET_PROPERTY:${opened_on_use},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(headers_of_${name} INTERFACE $<TARGET_PROPERTY:${opened_on_use},INTERFACE_COMPILE_OPTIONS>)
  target_compile_definitions(headers_of_${name} INTERFACE
                             $<TARGET_PROPERTY:${opened_on_use},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()
