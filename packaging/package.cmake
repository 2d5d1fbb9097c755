# The Debian package of what `cmake --install` lays down (the program, its desktop entry and icons), made by
# `cpack` in the build folder. The libraries it links are found by scanning the program. The scan cannot see
# the libraries the program opens on their first use (platform/shared_library.h: libcurl, libsecret,
# libarchive), nor a font for Chinese text, which the window shows (the Chinese window, and the core's own
# words kept beneath a message) and which would otherwise draw as boxes on a machine without one.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quilvane)
set(CPACK_PACKAGE_CONTACT "Quilvane <quilvane@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= 7.85.0), libsecret-1-0, libarchive13, fonts-wqy-microhei | fonts-noto-cjk, xdg-utils")
include(CPack)
